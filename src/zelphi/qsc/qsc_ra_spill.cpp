/*
 * The spiller: one forward walk per block that keeps the live values within
 * the file limits by storing values to private memory (or recomputing
 * immediates) and bringing them back just before their use. The program
 * stays in SSA form: each block records where its live-out values ended up,
 * block entries build phis from those records, and back edges are repaired
 * when their source block is walked.
 */
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>
#include <vector>

#include "util/log.h"
#include "util/ralloc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_context.h"
#include "zelphi/qsc/qsc_ra.h"
#include "zelphi/qsc/qsc_shader.h"

// Keeps register pressure inside the limits by working on one record per value, indexed by the
// register's name. qsc_spill first fills the next-use distances, then walks the blocks in list
// order, then simplifies phis, deletes dead instructions and rebuilds liveness and merge sets.
// During a block walk, interval callbacks keep the pressure counters and the two candidate trees
// in step with what is live, and the limit functions evict from those trees. Blocks talk to each
// other through their remap tables, so a block's entry code may add reloads, stores and splits at
// the end of predecessors already walked.
#define NO_USE 0xffffffffu
/* Bytes the next-use distances at every block's start and end may take. */
#define NEXT_USE_BUDGET (1ull << 30)

namespace {

/* Where a value lives now: an SSA value, an immediate or a constant. */
struct mapped_value {
   // The flags pick the valid field: IMMED means imm, CONST means const_num, anything else means
   // def. Zero flags with a null def mean that no location is known.
   uint32_t flags = 0;
   struct qsc_reg *def = nullptr;
   uint32_t imm = 0;
   uint16_t const_num = 0;
};

// already_spilled says the slot already holds the value, so another eviction needs no store; a
// reload leaves it set because an SSA value does not change. needs_reload says the value is
// counted as live but loc is not usable yet. cannot_spill pins the record while an instruction is
// being handled.
struct spill_rec : qsc_reg_interval {
   mapped_value loc;
   uint32_t next_use = NO_USE;
   uint64_t seq = 0;
   bool already_spilled = false, needs_reload = false, cannot_spill = false, can_remat = false;
};

/* Evicted first: rematerializable values, then the farthest next use, then
 * the earliest insertion. */
struct evict_order {
   // With equal can_remat, a next use at 40 is evicted before one at 12, and NO_USE, the largest
   // number, before both. Every insertion draws a new seq, so two different records do not compare
   // equal and the set does not drop one as a duplicate.
   bool operator()(const spill_rec *a, const spill_rec *b) const
   {
      if (a->can_remat != b->can_remat)
         return a->can_remat;
      if (a->next_use != b->next_use)
         return a->next_use > b->next_use;
      return a->seq < b->seq;
   }
};
// The set finds a record by its can_remat, next_use and seq, so none of them may change while the
// record is in a tree; take it out, change it, put it back.
typedef std::set<spill_rec *, evict_order> candidate_tree;

// start and end hold, per value name, the distance to the next use from the block's start, so end
// includes the block's own cycles. remap tells where each value sits at the block's end; a value
// with no entry there is in memory.
struct ra_spill_block_info {
   std::vector<uint32_t> start, end;
   uint32_t cycles = 0;
   std::unordered_map<struct qsc_reg *, mapped_value> remap;
   std::vector<bool> live_out; /* only when a successor was entered first */
   bool has_live_out = false, visited = false;
};

struct spiller : qsc_reg_ctx {
   struct qsc_shader_variant *v;
   struct qsc_ir *ir;
   struct qsc_liveness *live;
   // A deque, because the interval tree and the candidate trees hold pointers to its elements and
   // appending temporaries must not move them.
   std::deque<spill_rec> recs;
   uint32_t names; /* of the liveness record; temporaries come after */
   candidate_tree full_tree, half_tree;
   qsc_ra_pressure cur = {};
   qsc_ra_reg_file_limits limits;
   // Every spill and reload macro reads this register as its first source; base_mov, a MOV of
   // immediate 0, defines it.
   struct qsc_reg *base = nullptr;
   struct qsc_instr *base_mov = nullptr;
   // The nearest common dominator of the blocks that got a spill or reload macro, null until the
   // first one.
   struct qsc_block *macro_lca = nullptr;
   // The first free byte of private memory; it only grows, and its final value becomes the
   // variant's private memory size.
   uint32_t next_byte;
   uint64_t seq = 0;
   bool merged;
   std::vector<ra_spill_block_info> blocks;
   // Keyed by the operand, not by the value: the distance to the value's next use after that
   // source or destination.
   std::unordered_map<const struct qsc_reg *, uint32_t> next_use;
   // Only for values without a merge set; members of a set share the set's spill_slot.
   std::unordered_map<const struct qsc_reg *, int32_t> slots;
};

spiller *ra_spill_ctx_of(qsc_reg_ctx *t) { return static_cast<spiller *>(t); }
spill_rec *as_rec(qsc_reg_interval *i) { return static_cast<spill_rec *>(i); }

bool counted_dst(const struct qsc_reg *d) { return ra_reg_is_dst(d); }
spill_rec *rec_of(spiller *c, const struct qsc_reg *r) { return &c->recs[r->name]; }
uint32_t nu(spiller *c, const struct qsc_reg *r)
{
   auto it = c->next_use.find(r);
   return it == c->next_use.end() ? NO_USE : it->second;
}

/* ------------------------------------------------------------------------ */
/* Counting and candidates                                                  */

bool in_half_tree(spiller *c, const spill_rec *r)
{
   (void)c;
   return (r->reg->flags & QSC_REG_HALF) && !(r->reg->flags & QSC_REG_SHARED);
}
// With merged files a half value sits in both trees, so it can be evicted for either limit.
bool in_full_tree(spiller *c, const spill_rec *r)
{
   return !(r->reg->flags & QSC_REG_SHARED) && (c->merged || !(r->reg->flags & QSC_REG_HALF));
}

// The one place where the counters and the trees change together for a value going live or dead.
// seq is renewed before the insertion since it is part of the sort key. Erasing from both trees is
// harmless when the record is in only one of them.
void count(spiller *c, spill_rec *r, int sign)
{
   qsc_ra_pressure_count(&c->cur, r->reg, sign, c->merged);
   if (r->reg->flags & QSC_REG_SHARED)
      return; /* never evicted */
   if (sign > 0) {
      r->seq = ++c->seq;
      if (in_half_tree(c, r))
         c->half_tree.insert(r);
      if (in_full_tree(c, r))
         c->full_tree.insert(r);
   } else {
      c->half_tree.erase(r);
      c->full_tree.erase(r);
   }
}

void ra_spill_on_add(qsc_reg_ctx *t, qsc_reg_interval *i) { count(ra_spill_ctx_of(t), as_rec(i), 1); }
void ra_spill_on_delete(qsc_reg_ctx *t, qsc_reg_interval *i) { count(ra_spill_ctx_of(t), as_rec(i), -1); }
void ra_spill_on_readd(qsc_reg_ctx *t, qsc_reg_interval *, qsc_reg_interval *child) { count(ra_spill_ctx_of(t), as_rec(child), 1); }

// Accepts a MOV of an immediate or of a directly addressed constant, which can be repeated at any
// place without keeping another value live. Arrays and relative sources are refused.
bool can_remat(const struct qsc_reg *reg)
{
   if (reg->flags & QSC_REG_ARRAY)
      return false;
   const struct qsc_instr *i = reg->instr;
   if (!i || i->opc != OPC_MOV || i->num_srcs < 1)
      return false;
   const struct qsc_reg *s = i->srcs[0];
   return (s->flags & (QSC_REG_IMMED | QSC_REG_CONST)) && !(s->flags & QSC_REG_RELATIV);
}

// Resets the record without touching the trees or the counters, so a record that is still inserted
// has to be killed first, or the whole interval state cleared as at a block's start. Until
// something moves it, the value lives in its own register.
void fresh(spiller *c, spill_rec *r, struct qsc_reg *reg)
{
   (void)c;
   r->reg = reg;
   r->parent = nullptr;
   r->children.clear();
   r->inserted = false;
   r->loc = mapped_value();
   r->loc.flags = reg->flags;
   r->loc.def = reg;
   r->next_use = NO_USE;
   r->already_spilled = r->needs_reload = r->cannot_spill = false;
   r->can_remat = can_remat(reg);
}

void make_live(spiller *c, spill_rec *r)
{
   if (!r->inserted)
      qsc_reg_interval_insert(c, r);
}
void make_dead(spiller *c, spill_rec *r) { qsc_reg_interval_kill(c, r); }
void make_dead_all(spiller *c, spill_rec *r) { qsc_reg_interval_kill_all(c, r); }
spill_rec *top_of(spill_rec *r) { return as_rec(qsc_reg_interval_top(r)); }

// Moves a live top-level record to its new place in the order. Erasing has to come before next_use
// changes, or the set would search with the wrong key. h and f remember which trees held the
// record, so a nested, shared or dead one only gets the new distance.
void update_src_next_use(spiller *c, const struct qsc_reg *src)
{
   spill_rec *r = rec_of(c, src->def);
   const bool top = r->inserted && !r->parent && !(src->def->flags & QSC_REG_SHARED);
   const bool h = top && c->half_tree.erase(r), f = top && c->full_tree.erase(r);
   r->next_use = nu(c, src);
   if (h || f)
      r->seq = ++c->seq;
   if (h)
      c->half_tree.insert(r);
   if (f)
      c->full_tree.insert(r);
}

/* ------------------------------------------------------------------------ */
/* New instructions                                                         */

struct qsc_reg *ra_spill_new_dst(struct qsc_instr *i, unsigned flags, unsigned wrmask = 1)
{
   struct qsc_reg *d = qsc_dst_create(i, QSC_REGID_INVALID, QSC_REG_SSA | flags);
   d->instr = i;
   d->wrmask = (uint16_t)wrmask;
   return d;
}

/* Takes the merge-set place and interval of a value (or part of it). */
void place_like(struct qsc_reg *d, const struct qsc_reg *value)
{
   // With the same interval, a reloaded or recomputed register can stand in for the original when
   // offsets of parts are worked out from interval_start, and the later merge-set rebuild can
   // still see which values overlap.
   d->merge_set = value->merge_set;
   d->merge_set_offset = value->merge_set_offset;
   d->interval_start = value->interval_start;
   d->interval_end = value->interval_end;
}

void copy_shape(struct qsc_reg *to, const struct qsc_reg *value)
{
   // Arrays are described by id and size, everything else by its write mask. The offset is reset
   // because the copy covers the whole array.
   if (value->flags & QSC_REG_ARRAY) {
      to->array.id = value->array.id;
      to->array.offset = 0;
      to->size = value->size;
   } else {
      to->wrmask = value->wrmask;
   }
}

struct qsc_insert_cursor after_phis(struct qsc_block *b)
{
   struct qsc_instr *last = qsc_block_get_last_phi(b);
   return last ? qsc_after_instr(last) : qsc_before_block(b);
}

// The fold starts with the first block, so the result dominates every block joined so far.
void join_lca(spiller *c, struct qsc_block *b) { c->macro_lca = c->macro_lca ? qsc_dominance_lca(c->macro_lca, b) : b; }

// Gives a value the same byte offset every time; whichever of store and reload comes first assigns
// it. Values at one offset of one merge set share a slot, which is what lets a phi or copy stay in
// memory without any move.
int32_t slot_of(spiller *c, const struct qsc_reg *reg)
{
   if (struct qsc_merge_set *set = reg->merge_set) {
      if (set->spill_slot == ~0u) {
         // Offsets and sizes are doubled to get bytes. With next_byte 6 and alignment 2, a is 4
         // and the set starts at (6 + 3) / 4 * 4 = 8; a set of size 4 moves next_byte to 16, and
         // its member at offset 2 gets byte 12.
         const uint32_t a = 2 * std::max<uint32_t>(set->alignment, 1);
         set->spill_slot = (c->next_byte + a - 1) / a * a;
         c->next_byte = set->spill_slot + 2 * set->size;
      }
      return (int32_t)(set->spill_slot + 2 * reg->merge_set_offset);
   }
   auto it = c->slots.find(reg);
   if (it != c->slots.end())
      return it->second;
   const uint32_t a = (reg->flags & QSC_REG_HALF) ? 2 : 4;
   const int32_t slot = (int32_t)((c->next_byte + a - 1) / a * a);
   c->next_byte = slot + 2 * qsc_reg_size(reg);
   c->slots[reg] = slot;
   return slot;
}

// Stores the value found at loc into the slot of value. The two can be different registers: for a
// phi, loc belongs to a predecessor's source while the slot is the phi's.
void spill(spiller *c, const mapped_value &loc, const struct qsc_reg *value, struct qsc_insert_cursor at)
{
   struct qsc_reg *stored = loc.def;
   const bool half = loc.flags & QSC_REG_HALF;
   // The macro stores a register, so an immediate or constant is first moved into a new one.
   if (loc.flags & (QSC_REG_IMMED | QSC_REG_CONST)) {
      struct qsc_instr *mov = qsc_instr_create_at(at, OPC_MOV, 1, 1);
      mov->cat1.from_type = mov->cat1.to_type = half ? QSC_TYPE_U16 : QSC_TYPE_U32;
      stored = ra_spill_new_dst(mov, loc.flags & QSC_REG_HALF);
      struct qsc_reg *s = qsc_src_create(mov, 0, loc.flags & (QSC_REG_IMMED | QSC_REG_CONST | QSC_REG_HALF));
      if (loc.flags & QSC_REG_IMMED)
         s->uim_val = loc.imm;
      else
         s->num = loc.const_num;
   } else {
      // The store is a real read, so a defining MOV that init_dst marked as unused has to survive
      // the clean-up.
      stored->instr->flags &= ~QSC_INSTR_UNUSED;
   }
   struct qsc_instr *sp = qsc_instr_create_at(at, OPC_SPILL_MACRO, 0, 3);
   struct qsc_reg *b = qsc_src_create(sp, QSC_REGID_INVALID, c->base->flags);
   b->def = c->base;
   const unsigned keep = QSC_REG_SSA | QSC_REG_ARRAY | QSC_REG_HALF | QSC_REG_CONST | QSC_REG_IMMED;
   struct qsc_reg *s = qsc_src_create(sp, QSC_REGID_INVALID, stored->flags & keep);
   s->def = stored;
   copy_shape(s, stored);
   qsc_src_create(sp, 0, QSC_REG_IMMED)->uim_val = qsc_reg_elems(value);
   sp->cat6.dst_offset = slot_of(c, value);
   sp->cat6.type = (stored->flags & QSC_REG_HALF) ? QSC_TYPE_U16 : QSC_TYPE_U32;
   join_lca(c, sp->block);
}

// Returns a new unnamed register that takes the shape, merge-set place and interval of value. The
// slot travels as an immediate source here, whereas the store keeps it in cat6.dst_offset.
struct qsc_reg *ra_spill_reload(spiller *c, const struct qsc_reg *value, struct qsc_insert_cursor at)
{
   const int32_t slot = slot_of(c, value);
   struct qsc_instr *rl = qsc_instr_create_at(at, OPC_RELOAD_MACRO, 1, 3);
   struct qsc_reg *d = ra_spill_new_dst(rl, (value->flags & (QSC_REG_HALF | QSC_REG_ARRAY)) | QSC_REG_EARLY_CLOBBER);
   copy_shape(d, value);
   place_like(d, value);
   struct qsc_reg *b = qsc_src_create(rl, QSC_REGID_INVALID, c->base->flags);
   b->def = c->base;
   qsc_src_create(rl, 0, QSC_REG_IMMED)->iim_val = slot;
   qsc_src_create(rl, 0, QSC_REG_IMMED)->uim_val = qsc_reg_elems(value);
   rl->cat6.type = (value->flags & QSC_REG_HALF) ? QSC_TYPE_U16 : QSC_TYPE_U32;
   join_lca(c, rl->block);
   return d;
}

// Repeats the defining instruction with cloned sources, since operands are changed in place and
// must not be shared between two instructions. The cat1 data carries the types.
struct qsc_reg *rematerialize(const struct qsc_reg *value, struct qsc_insert_cursor at)
{
   const struct qsc_instr *def = value->instr;
   struct qsc_instr *i = qsc_instr_create_at(at, def->opc, 1, def->num_srcs);
   struct qsc_reg *d = ra_spill_new_dst(i, value->flags & (QSC_REG_HALF | QSC_REG_ARRAY));
   copy_shape(d, value);
   place_like(d, value);
   for (unsigned s = 0; s < def->num_srcs; s++)
      i->srcs[i->num_srcs++] = qsc_reg_clone(i->block->ir, def->srcs[s]);
   i->cat1 = def->cat1;
   return d;
}

/* Creates at a place and moves an "after" place past the new instruction, so
 * that instructions made one after the other there stay in that order. */
struct qsc_instr *create_in_order(struct qsc_insert_cursor &at, uint32_t opc, unsigned ndst, unsigned nsrc)
{
   struct qsc_instr *i = qsc_instr_create_at(at, opc, ndst, nsrc);
   // Before an instruction, each new one already lands behind the previous. The other two kinds of
   // place would put a collect ahead of the splits it reads.
   if (at.option == QSC_CURSOR_AFTER_INSTR || at.option == QSC_CURSOR_BEFORE_BLOCK)
      at = qsc_after_instr(i);
   return i;
}

/* Parts [off, off + count) of a value in elements, as one value of its merge
 * set; the value itself when that is all of it. */
struct qsc_reg *extract(struct qsc_reg *value, unsigned off, unsigned count, struct qsc_insert_cursor &at)
{
   // Splits off each wanted element and collects them again. For elements 1 and 2 of a
   // four-element value with element size 2, the splits sit at offsets 2 and 4 from the value's
   // own place, and the collect gets mask 0b11 and offset 2.
   const unsigned elems = qsc_reg_elems(value), esize = qsc_reg_elem_size(value);
   if (off == 0 && count == elems)
      return value;
   const unsigned base_off = value->merge_set ? value->merge_set_offset : 0;
   // Intervals of the parts are counted from the start of the set when there is one, otherwise
   // from the value itself, with an offset of 0.
   const uint32_t set_start = value->merge_set ? value->merge_set->interval_start : value->interval_start;
   auto join = [&](struct qsc_reg *d, unsigned at_off) {
      d->merge_set = value->merge_set;
      d->merge_set_offset = base_off + at_off;
      d->interval_start = set_start + base_off + at_off;
      d->interval_end = d->interval_start + qsc_reg_size(d);
   };
   std::vector<struct qsc_reg *> parts;
   for (unsigned i = 0; i < count; i++) {
      if (elems == 1) {
         parts.push_back(value);
         continue;
      }
      struct qsc_instr *sp = create_in_order(at, OPC_META_SPLIT, 1, 1);
      sp->split.off = (int32_t)(off + i);
      struct qsc_reg *d = ra_spill_new_dst(sp, value->flags & QSC_REG_HALF);
      // EARLY_CLOBBER describes a destination, and a reload's result carries it, so it is not
      // copied to the source.
      struct qsc_reg *s = qsc_src_create(sp, QSC_REGID_INVALID, value->flags & ~QSC_REG_EARLY_CLOBBER);
      s->def = value;
      s->wrmask = value->wrmask;
      join(d, (off + i) * esize);
      parts.push_back(d);
   }
   struct qsc_instr *col = create_in_order(at, OPC_META_COLLECT, 1, count);
   struct qsc_reg *d = ra_spill_new_dst(col, value->flags & QSC_REG_HALF, (1u << count) - 1);
   for (struct qsc_reg *p : parts) {
      struct qsc_reg *s = qsc_src_create(col, QSC_REGID_INVALID, p->flags & (QSC_REG_SSA | QSC_REG_HALF));
      s->def = p;
   }
   join(d, off * esize);
   return d;
}

// Puts a value and everything nested in it at a new register. Each child gets its own part: a
// child starting at 14 in a parent starting at 10, with element size 2, is element 2. The place is
// passed by reference, so the splits of later children follow those of earlier ones.
void rewrite_src_interval(spiller *c, spill_rec *r, struct qsc_reg *value, struct qsc_insert_cursor &at)
{
   r->loc = mapped_value();
   r->loc.flags = value->flags;
   r->loc.def = value;
   r->needs_reload = false;
   for (auto &kv : r->children) {
      spill_rec *ch = as_rec(kv.second);
      const unsigned off = (ch->reg->interval_start - r->reg->interval_start) / qsc_reg_elem_size(value);
      rewrite_src_interval(c, ch, extract(value, off, qsc_reg_elems(ch->reg), at), at);
   }
}

void reload_def(spiller *c, spill_rec *r, struct qsc_insert_cursor at)
{
   if (r->parent && !as_rec(r->parent)->needs_reload && as_rec(r->parent)->loc.def) {
      /* the containing value is in registers: take the part each time */
      struct qsc_reg *p = as_rec(r->parent)->loc.def;
      // The offset is measured from the register that really holds the parent. needs_reload stays
      // set on this path, so the next source that reads this record extracts its part again.
      const unsigned off = (r->reg->interval_start - p->interval_start) / qsc_reg_elem_size(r->reg);
      r->loc = mapped_value();
      r->loc.def = extract(p, off, qsc_reg_elems(r->reg), at);
      r->loc.flags = r->loc.def->flags;
      return;
   }
   // Without a usable containing register the whole value is brought back, and its children are
   // cut from the new register instead of being loaded one by one.
   struct qsc_reg *n = r->can_remat ? rematerialize(r->reg, at) : ra_spill_reload(c, r->reg, at);
   rewrite_src_interval(c, r, n, at);
}

void spill_interval(spiller *c, spill_rec *r, struct qsc_insert_cursor at)
{
   // A value that can be recomputed needs no store unless it is in a merge set. Other members at
   // the same offset may count on finding it in the shared slot.
   if (r->can_remat && !r->reg->merge_set)
      return;
   spill(c, r->loc, r->reg, at);
}

// Evicts in tree order, passing over pinned records, until the counter fits. cur points into the
// live counters, which fall when make_dead_all runs the delete callback. The store has to come
// before that, while loc still describes the value.
void limit_tree(spiller *c, candidate_tree &tree, const unsigned *cur, unsigned lim, struct qsc_insert_cursor at)
{
   while (*cur > lim) {
      spill_rec *victim = nullptr;
      for (spill_rec *r : tree)
         if (!r->cannot_spill) {
            victim = r;
            break;
         }
      if (!victim)
         return; /* everything left is pinned; the allocator notices */
      if (!victim->already_spilled)
         spill_interval(c, victim, at);
      make_dead_all(c, victim);
   }
}

// The half file goes first. With merged files, a half value evicted there has also left the full
// tree when the second pass starts.
void limit(spiller *c, struct qsc_insert_cursor at)
{
   limit_tree(c, c->half_tree, &c->cur.half, c->limits.half, at);
   limit_tree(c, c->full_tree, &c->cur.full, c->limits.full, at);
}

/* The set-source rule: a source reads wherever its value lives now. */
void set_src(struct qsc_reg *src, const mapped_value &loc)
{
   // Only the half flag of the source survives a switch to an immediate or constant, and def is
   // cleared so that nothing takes it for a register read. A location with neither a register nor
   // such a flag leaves the source as it was.
   if (loc.flags & QSC_REG_IMMED) {
      src->flags = QSC_REG_IMMED | (src->flags & QSC_REG_HALF);
      src->uim_val = loc.imm;
      src->def = nullptr;
   } else if (loc.flags & QSC_REG_CONST) {
      src->flags = QSC_REG_CONST | (src->flags & QSC_REG_HALF);
      src->num = loc.const_num;
      src->def = nullptr;
   } else if (loc.def) {
      src->def = loc.def;
      // A recomputable MOV starts out marked as unused; the first source that really reads it
      // brings it back.
      loc.def->instr->flags &= ~QSC_INSTR_UNUSED;
   }
}

// Makes a destination live and pins it until the end of the instruction. The second call for a
// tied or early-clobber destination finds it inserted and does nothing.
void ra_spill_insert_dst(spiller *c, struct qsc_reg *dst)
{
   spill_rec *r = rec_of(c, dst);
   if (r->inserted)
      return;
   make_live(c, r);
   r->cannot_spill = true;
}

// True when the source dies here and is a whole top-level value with nothing nested in it, so that
// killing it gives its room back at once.
bool ra_spill_src_killed_here(spiller *c, const struct qsc_reg *src)
{
   if (!ra_counted_src(src) || !(src->flags & QSC_REG_FIRST_KILL))
      return false;
   const spill_rec *r = rec_of(c, src->def);
   return r->inserted && !r->parent && r->children.empty();
}

/* ------------------------------------------------------------------------ */
/* Instructions                                                             */

void init_dst(spiller *c, struct qsc_reg *dst)
{
   // The old state is killed before fresh, which would otherwise forget a record still held by the
   // trees.
   spill_rec *r = rec_of(c, dst);
   make_dead(c, r);
   fresh(c, r, dst);
   r->next_use = nu(c, dst);
   // The MOV is presumed dead, because later readers may get a recomputed copy instead. set_src
   // and spill clear the flag when they use this very register.
   if (r->can_remat)
      dst->instr->flags |= QSC_INSTR_UNUSED;
}

// Limits pressure twice: once with all sources in registers along with the destinations that
// cannot share their room, and once with all destinations live after the dying sources have left.
// Stores and reloads go in front of the instruction, and the sources are rewritten only when the
// locations are settled.
void ra_spill_handle_instr(spiller *c, struct qsc_instr *i)
{
   // Names of the liveness record start at 1. A destination named 0 was made by this pass, and its
   // instruction already reads the right registers.
   for (unsigned d = 0; d < i->num_dsts; d++)
      if (counted_dst(i->dsts[d]) && !i->dsts[d]->name)
         return;
   const struct qsc_insert_cursor before = qsc_before_instr(i);
   for (unsigned d = 0; d < i->num_dsts; d++)
      if (counted_dst(i->dsts[d]))
         init_dst(c, i->dsts[d]);
   for (unsigned s = 0; s < i->num_srcs; s++) {
      struct qsc_reg *src = i->srcs[s];
      if (!ra_counted_src(src))
         continue;
      spill_rec *r = rec_of(c, src->def);
      // A source that is not live was evicted earlier, so it returns with its slot already filled
      // and its register still to be loaded.
      if (!r->inserted) {
         make_live(c, r);
         r->already_spilled = r->needs_reload = true;
      }
      // The top-level record is what the trees hold, so that is the one to pin, even if only a
      // part is read.
      top_of(r)->cannot_spill = true;
   }
   // These destinations need registers while the sources still hold theirs: the tied source lives
   // on, or the destination is written early.
   for (unsigned d = 0; d < i->num_dsts; d++) {
      struct qsc_reg *dst = i->dsts[d];
      if (counted_dst(dst) &&
          ((dst->tied && !ra_spill_src_killed_here(c, dst->tied)) || (dst->flags & QSC_REG_EARLY_CLOBBER)))
         ra_spill_insert_dst(c, dst);
   }
   // Room is made before any reload, so that the reloaded registers are counted and all sources
   // are pinned against eviction.
   limit(c, before);
   for (unsigned s = 0; s < i->num_srcs; s++) {
      struct qsc_reg *src = i->srcs[s];
      if (!ra_counted_src(src))
         continue;
      spill_rec *r = rec_of(c, src->def);
      if (r->needs_reload)
         reload_def(c, r, before);
      // From here the source may be evicted by the second limit. Its location stays in the record,
      // so this instruction still reads the register.
      top_of(r)->cannot_spill = false;
      update_src_next_use(c, src);
   }
   for (unsigned s = 0; s < i->num_srcs; s++) {
      struct qsc_reg *src = i->srcs[s];
      if (ra_spill_src_killed_here(c, src) && src->def->instr->opc != OPC_META_COLLECT)
         make_dead(c, rec_of(c, src->def));
   }
   for (unsigned d = 0; d < i->num_dsts; d++)
      if (counted_dst(i->dsts[d]))
         ra_spill_insert_dst(c, i->dsts[d]);
   limit(c, before);
   // Takes out the dying sources that were held back above because they were nested, had children
   // or came from a collect.
   for (unsigned s = 0; s < i->num_srcs; s++) {
      struct qsc_reg *src = i->srcs[s];
      if (ra_counted_src(src) && (src->flags & QSC_REG_FIRST_KILL))
         make_dead(c, rec_of(c, src->def));
   }
   // Works for killed sources too, since killing a record leaves its loc alone.
   for (unsigned s = 0; s < i->num_srcs; s++) {
      struct qsc_reg *src = i->srcs[s];
      if (ra_counted_src(src))
         set_src(src, rec_of(c, src->def)->loc);
   }
   for (unsigned d = 0; d < i->num_dsts; d++) {
      struct qsc_reg *dst = i->dsts[d];
      if (!counted_dst(dst))
         continue;
      rec_of(c, dst)->cannot_spill = false;
      if (dst->flags & QSC_REG_UNUSED)
         make_dead(c, rec_of(c, dst));
   }
}

bool same_place(const struct qsc_reg *a, const struct qsc_reg *b)
{
   return a->merge_set == b->merge_set && (!a->merge_set || a->merge_set_offset == b->merge_set_offset);
}

// Both sides are in one merge set at one offset, so they also share a spill slot.
bool in_place(const struct qsc_reg *src, const struct qsc_reg *dst)
{
   return (src->flags & QSC_REG_SSA) && src->def && src->def->merge_set && src->def->merge_set == dst->merge_set &&
          src->def->merge_set_offset == dst->merge_set_offset;
}

bool last_read(struct qsc_instr *pc, unsigned s)
{
   const struct qsc_reg *src = pc->srcs[s];
   if (!(src->flags & QSC_REG_FIRST_KILL))
      return false;
   for (unsigned k = s + 1; k < pc->num_srcs; k++)
      if (pc->srcs[k]->def == src->def)
         return false;
   return true;
}

void make_live_for_use(spiller *c, spill_rec *r)
{
   if (!r->inserted) {
      make_live(c, r);
      r->already_spilled = r->needs_reload = true;
   }
}

/* A parallel copy dissolves: its destinations take over locations. */
void ra_spill_handle_pcopy(spiller *c, struct qsc_instr *pc)
{
   const struct qsc_insert_cursor before = qsc_before_instr(pc);
   for (unsigned d = 0; d < pc->num_dsts; d++)
      if (counted_dst(pc->dsts[d]))
         init_dst(c, pc->dsts[d]);
   std::vector<spill_rec *> temps(pc->num_srcs, nullptr);
   for (unsigned s = 0; s < pc->num_srcs && s < pc->num_dsts; s++) {
      struct qsc_reg *dst = pc->dsts[s], *src = pc->srcs[s];
      if (!(dst->flags & QSC_REG_SSA) || !counted_dst(dst))
         continue;
      spill_rec *dr = rec_of(c, dst);
      if (in_place(src, dst)) {
         spill_rec *sr = rec_of(c, src->def);
         if (!sr->inserted)
            continue; /* both stay in memory, in one slot */
         update_src_next_use(c, src);
         // The source goes before the destination becomes live, since both cover the same units
         // and would otherwise be counted twice.
         if (last_read(pc, s))
            make_dead(c, sr);
         dr->cannot_spill = true;
         make_live(c, dr);
         limit(c, before);
         dr->cannot_spill = false;
         dr->loc = sr->loc;
         continue;
      }
      if (!ra_counted_src(src))
         continue;
      struct qsc_reg *tmp = qsc_reg_clone(c->ir, dst);
      // The temporary is named by its index in recs and gets an interval past all others, so it
      // nests in nothing and rec_of finds it like any value.
      tmp->name = (uint32_t)c->recs.size();
      tmp->interval_start = c->live->interval_offset;
      tmp->interval_end = tmp->interval_start + qsc_reg_size(dst);
      tmp->merge_set = nullptr;
      c->live->interval_offset += qsc_reg_size(dst);
      c->recs.emplace_back();
      spill_rec *tr = &c->recs.back();
      fresh(c, tr, tmp);
      tr->can_remat = false;
      tr->next_use = nu(c, src);
      spill_rec *sr = rec_of(c, src->def);
      make_live_for_use(c, sr);
      top_of(sr)->cannot_spill = true;
      limit(c, before);
      if (sr->needs_reload)
         reload_def(c, sr, before);
      top_of(sr)->cannot_spill = false;
      update_src_next_use(c, src);
      if (last_read(pc, s))
         make_dead(c, sr);
      tr->loc = sr->loc;
      tr->cannot_spill = true;
      make_live(c, tr);
      limit(c, before);
      tr->cannot_spill = false;
      // The copy now reads the temporary; temps[s] tells the second pass that this pair still has
      // to be finished.
      src->def = tmp;
      src->flags = QSC_REG_SSA | (tmp->flags & (QSC_REG_HALF | QSC_REG_ARRAY | QSC_REG_SHARED));
      temps[s] = tr;
   }
   for (unsigned s = 0; s < pc->num_srcs && s < pc->num_dsts; s++) {
      struct qsc_reg *dst = pc->dsts[s], *src = pc->srcs[s];
      // A source with a value but no temporary was settled in the first pass. Immediates and
      // constants have no def and are still to be done.
      if (!(dst->flags & QSC_REG_SSA) || !counted_dst(dst) || (src->def && !temps[s]))
         continue;
      spill_rec *dr = rec_of(c, dst);
      if (src->flags & (QSC_REG_IMMED | QSC_REG_CONST)) {
         dr->cannot_spill = true;
         make_live(c, dr);
         limit(c, before);
         dr->cannot_spill = false;
         dr->loc = mapped_value();
         dr->loc.flags = src->flags;
         dr->loc.imm = src->uim_val;
         dr->loc.const_num = src->num;
         continue;
      }
      spill_rec *tr = temps[s];
      if (!tr)
         continue;
      // Making room for later pairs may have evicted the temporary; it then comes back from its
      // own slot.
      make_live_for_use(c, tr);
      tr->cannot_spill = true;
      limit(c, before);
      if (tr->needs_reload)
         reload_def(c, tr, before);
      tr->cannot_spill = false;
      make_dead(c, tr);
      dr->loc = tr->loc;
      make_live(c, dr);
   }
   // remove_dead drops the SSA pairs of the copy and keeps it if other pairs remain.
   pc->flags |= QSC_INSTR_UNUSED;
}

/* ------------------------------------------------------------------------ */
/* Block boundaries                                                         */

/* A live value as seen from predecessor k: a phi of the block reads its
 * source there. */
struct qsc_reg *pred_value(struct qsc_block *b, struct qsc_reg *value, unsigned k)
{
   // For a phi of b the answer is its source for edge k, or null when that source is no SSA value.
   // Any other value is the same on both sides of the edge.
   struct qsc_instr *i = value->instr;
   if (i && i->opc == OPC_META_PHI && i->block == b) {
      struct qsc_reg *s = k < i->num_srcs ? i->srcs[k] : nullptr;
      return s && (s->flags & QSC_REG_SSA) ? s->def : nullptr;
   }
   return value;
}

// Null means the value is not in a register, immediate or constant at the end of p.
const mapped_value *remap_find(spiller *c, struct qsc_block *p, struct qsc_reg *value)
{
   if (!value)
      return nullptr;
   auto &m = c->blocks[p->index].remap;
   auto it = m.find(value);
   return it == m.end() ? nullptr : &it->second;
}

bool is_visited(spiller *c, struct qsc_block *p) { return c->blocks[p->index].visited; }

// Stores the value at the end of each walked predecessor that still has a location for it. A
// predecessor without one already left it in memory, and one not yet walked does its part when its
// own walk ends.
void spill_live_in(spiller *c, spill_rec *r, struct qsc_block *b)
{
   for (unsigned k = 0; k < b->preds_count; k++) {
      struct qsc_block *p = b->preds[k];
      if (!is_visited(c, p))
         continue;
      const mapped_value *loc = remap_find(c, p, pred_value(b, r->reg, k));
      if (loc && (loc->def || (loc->flags & (QSC_REG_IMMED | QSC_REG_CONST))))
         spill(c, *loc, r->reg, qsc_before_terminator(p));
   }
}

// Drops live-in values until the counter fits, but keeps those that every predecessor already
// delivers. With an unwalked predecessor, as at a loop header, no value counts as delivered. Each
// turn either keeps or kills a record, so the loop ends, possibly with the counter still above the
// limit.
void spill_live_ins(spiller *c, struct qsc_block *b, candidate_tree &tree, const unsigned *cur, unsigned lim,
                    bool remat_too)
{
   bool all_visited = true;
   for (unsigned k = 0; k < b->preds_count; k++)
      all_visited &= is_visited(c, b->preds[k]);
   std::set<spill_rec *> kept;
   while (*cur > lim) {
      spill_rec *victim = nullptr;
      for (spill_rec *r : tree) {
         if (kept.count(r))
            continue;
         bool everywhere = all_visited;
         for (unsigned k = 0; everywhere && k < b->preds_count; k++)
            everywhere = remap_find(c, b->preds[k], pred_value(b, r->reg, k)) != nullptr;
         if (everywhere) {
            kept.insert(r);
            continue;
         }
         victim = r;
         break;
      }
      if (!victim)
         return;
      if (remat_too || !(victim->can_remat && !victim->reg->merge_set))
         spill_live_in(c, victim, b);
      make_dead_all(c, victim);
   }
}

void live_in_interval_rewrite(spiller *c, spill_rec *r, const mapped_value &loc, struct qsc_block *b, unsigned k,
                              struct qsc_insert_cursor at)
{
   // Recorded under the predecessor's own value, not the phi's, because that is the key later
   // look-ups use.
   struct qsc_block *p = b->preds[k];
   if (struct qsc_reg *pv = pred_value(b, r->reg, k))
      c->blocks[p->index].remap[pv] = loc;
   // Parts can only be cut from a register; for an immediate or constant the children are left
   // without an entry.
   if (!loc.def)
      return;
   for (auto &kv : r->children) {
      spill_rec *ch = as_rec(kv.second);
      const unsigned off = (ch->reg->interval_start - r->reg->interval_start) / qsc_reg_elem_size(loc.def);
      mapped_value cl;
      cl.def = extract(loc.def, off, qsc_reg_elems(ch->reg), at);
      cl.flags = cl.def->flags;
      live_in_interval_rewrite(c, ch, cl, b, k, at);
   }
}

void ra_spill_record_pred_live_out(spiller *c, spill_rec *r, struct qsc_block *b, unsigned k, std::vector<bool> &bits)
{
   // Notes under the predecessor's own name what it has to deliver in a register once it is
   // walked, nested values included.
   struct qsc_reg *pv = pred_value(b, r->reg, k);
   if (pv && pv->name < bits.size())
      bits[pv->name] = true;
   for (auto &kv : r->children)
      ra_spill_record_pred_live_out(c, as_rec(kv.second), b, k, bits);
}

// Decides where a live-in value is read in b. When all predecessors were walked and agree on one
// register, that register is used directly. Otherwise a nested value is cut from its parent's
// register, and a top-level one gets a new phi from which its children are then cut.
void add_live_in_phi(spiller *c, spill_rec *r, struct qsc_reg *parent, struct qsc_block *b)
{
   if (!r->inserted || !b->preds_count)
      return;
   bool needed = false;
   struct qsc_reg *agreed = nullptr;
   // An unwalked predecessor forces a phi, because its register is unknown, and so does an
   // immediate or constant, which is no register to agree on.
   for (unsigned k = 0; k < b->preds_count && !needed; k++) {
      struct qsc_block *p = b->preds[k];
      const mapped_value *loc = is_visited(c, p) ? remap_find(c, p, r->reg) : nullptr;
      if (!loc || (loc->flags & (QSC_REG_IMMED | QSC_REG_CONST)) || !loc->def || (agreed && loc->def != agreed))
         needed = true;
      else
         agreed = loc->def;
   }
   if (!needed && agreed) {
      r->loc = mapped_value();
      r->loc.def = agreed;
      r->loc.flags = agreed->flags;
      for (auto &kv : r->children)
         add_live_in_phi(c, as_rec(kv.second), agreed, b);
      return;
   }
   if (parent) {
      const unsigned off = (r->reg->interval_start - parent->interval_start) / qsc_reg_elem_size(r->reg);
      struct qsc_insert_cursor at = after_phis(b);
      struct qsc_reg *e = extract(parent, off, qsc_reg_elems(r->reg), at);
      rewrite_src_interval(c, r, e, at);
      return;
   }
   struct qsc_instr *phi = qsc_instr_create_at(qsc_before_block(b), OPC_META_PHI, 1, b->preds_count);
   struct qsc_reg *d = ra_spill_new_dst(phi, r->reg->flags & (QSC_REG_HALF | QSC_REG_ARRAY), r->reg->wrmask);
   d->size = r->reg->size;
   if (r->reg->flags & QSC_REG_ARRAY)
      d->array = r->reg->array;
   place_like(d, r->reg);
   for (unsigned k = 0; k < b->preds_count; k++) {
      struct qsc_reg *s = qsc_src_create(phi, QSC_REGID_INVALID, d->flags);
      s->wrmask = d->wrmask;
      s->size = d->size;
      const mapped_value *loc = is_visited(c, b->preds[k]) ? remap_find(c, b->preds[k], r->reg) : nullptr;
      // The source names the original value until the unwalked predecessor ends, where its final
      // location is filled in.
      if (loc)
         set_src(s, *loc);
      else
         s->def = r->reg; /* the back edge rewrites it */
   }
   struct qsc_insert_cursor at = after_phis(b);
   rewrite_src_interval(c, r, d, at);
}

// A snapshot, since callers kill records while they go through it.
std::vector<spill_rec *> live_tops(spiller *c)
{
   std::vector<spill_rec *> v;
   for (auto &kv : c->intervals)
      v.push_back(as_rec(kv.second));
   return v;
}

// Parts are recorded as well, so that a successor can find a nested value under its own name.
void record_live_out(spiller *c, spill_rec *r, ra_spill_block_info &bi)
{
   if (r->loc.def || (r->loc.flags & (QSC_REG_IMMED | QSC_REG_CONST)))
      bi.remap[r->reg] = r->loc;
   for (auto &kv : r->children)
      record_live_out(c, as_rec(kv.second), bi);
}

bool leading(const struct qsc_instr *i)
{
   return i->opc == OPC_META_INPUT || i->opc == OPC_META_TEX_PREFETCH || i->opc == OPC_META_PHI;
}

// Rebuilds the live set at the block's entry, settles it with the predecessors, walks the
// instructions, then repairs the edge to a successor already walked and records where everything
// ended up.
void ra_spill_handle_block(spiller *c, struct qsc_block *b)
{
   c->intervals.clear();
   c->cur = {};
   c->full_tree.clear();
   c->half_tree.clear();
   // Also resets temporaries and values left over from the previous block, whose trees were just
   // emptied without killing them one by one.
   for (spill_rec &r : c->recs) {
      r.parent = nullptr;
      r.children.clear();
      r.inserted = false;
   }
   ra_spill_block_info &bi = c->blocks[b->index];
   qsc_live_in_foreach(c->live, b->index, [&](unsigned n) {
      spill_rec *r = &c->recs[n];
      fresh(c, r, c->live->definitions[n]);
      r->next_use = bi.start[n];
      make_live(c, r);
   });
   // Inputs, prefetches and phis define their values together at the entry, so they compete for
   // registers with the live-in values.
   qsc_foreach_instr (i, &b->instr_list) {
      if (!leading(i))
         break;
      struct qsc_reg *d = i->num_dsts ? i->dsts[0] : nullptr;
      if (!d || !(d->flags & QSC_REG_SSA) || !counted_dst(d) || !d->name)
         continue;
      init_dst(c, d);
      ra_spill_insert_dst(c, d);
      rec_of(c, d)->cannot_spill = false;
   }

   // The only predecessor branches two ways and was walked, so its state at the end holds here as
   // it is; no phi, store or reload is needed.
   if (b->preds_count == 1 && b->preds[0]->succs[1] && is_visited(c, b->preds[0])) {
      struct qsc_block *p = b->preds[0];
      for (unsigned n = 1; n < c->names; n++) {
         if (!qsc_live_test(c->live->live_in[b->index], n))
            continue;
         spill_rec *r = &c->recs[n];
         if (const mapped_value *loc = remap_find(c, p, r->reg))
            r->loc = *loc;
         else
            make_dead(c, r); /* stays in memory until its next use */
      }
   } else {
      // Trimming comes first: the reloads, the demands on unwalked predecessors and the phis below
      // all depend on what stays in registers.
      spill_live_ins(c, b, c->half_tree, &c->cur.half, c->limits.half, false);
      spill_live_ins(c, b, c->full_tree, &c->cur.full, c->limits.full, true);
      for (spill_rec *r : live_tops(c)) {
         for (unsigned k = 0; k < b->preds_count; k++) {
            struct qsc_block *p = b->preds[k];
            struct qsc_reg *pv = pred_value(b, r->reg, k);
            if (!is_visited(c, p) || !pv)
               continue;
            const mapped_value *found = remap_find(c, p, pv);
            mapped_value loc;
            // Every value kept here must be in hand on each walked edge, so a predecessor that had
            // evicted it gets it back at its end.
            if (found && (found->def || (found->flags & (QSC_REG_IMMED | QSC_REG_CONST)))) {
               loc = *found;
            } else {
               struct qsc_insert_cursor at = qsc_before_terminator(p);
               loc.def = r->can_remat ? rematerialize(r->reg, at) : ra_spill_reload(c, r->reg, at);
               loc.flags = loc.def->flags;
            }
            live_in_interval_rewrite(c, r, loc, b, k, qsc_before_terminator(p));
         }
      }
      for (unsigned k = 0; k < b->preds_count; k++) {
         ra_spill_block_info &pi = c->blocks[b->preds[k]->index];
         if (pi.visited)
            continue;
         // The list a back edge's source must meet: values in it have to be in registers at its
         // end, all others in memory.
         pi.live_out.assign(c->names, false);
         pi.has_live_out = true;
         for (spill_rec *r : live_tops(c))
            ra_spill_record_pred_live_out(c, r, b, k, pi.live_out);
      }
      qsc_foreach_instr (phi, &b->instr_list) {
         if (phi->opc != OPC_META_PHI)
            break;
         struct qsc_reg *d = phi->dsts[0];
         if (!(d->flags & QSC_REG_SSA) || !d->name)
            continue;
         // A phi whose value did not stay in registers lives in its slot, which the predecessors
         // filled, so the instruction itself goes.
         if (!rec_of(c, d)->inserted) {
            phi->flags |= QSC_INSTR_UNUSED;
            continue;
         }
         for (unsigned k = 0; k < phi->num_srcs && k < b->preds_count; k++) {
            struct qsc_reg *s = phi->srcs[k];
            if (!is_visited(c, b->preds[k]) || !(s->flags & QSC_REG_SSA) || !s->def)
               continue;
            if (const mapped_value *loc = remap_find(c, b->preds[k], s->def))
               set_src(s, *loc);
         }
      }
      // Values defined by this block's own phis are left out, as they are not live in; the rest
      // may need a new phi.
      for (spill_rec *r : live_tops(c))
         if (r->reg->name && r->reg->name < c->names && qsc_live_test(c->live->live_in[b->index], r->reg->name))
            add_live_in_phi(c, r, nullptr, b);
   }

   // next is taken first, and code for an instruction goes in front of it, so the walk does not
   // meet the stores and reloads it creates there.
   for (struct qsc_list *n = b->instr_list.next, *next; n != &b->instr_list; n = next) {
      struct qsc_instr *i = qsc_container_of(n, struct qsc_instr, node);
      next = n->next;
      if (i == c->base_mov)
         continue;
      if (leading(i)) {
         if (i->opc == OPC_META_TEX_PREFETCH)
            for (unsigned s = 0; s < i->num_srcs; s++)
               if (ra_counted_src(i->srcs[s]) && (i->srcs[s]->flags & QSC_REG_FIRST_KILL))
                  make_dead(c, rec_of(c, i->srcs[s]->def));
         for (unsigned d = 0; d < i->num_dsts; d++)
            if (counted_dst(i->dsts[d]) && i->dsts[d]->name && (i->dsts[d]->flags & QSC_REG_UNUSED))
               make_dead(c, rec_of(c, i->dsts[d]));
      } else if (i->opc == OPC_META_PARALLEL_COPY) {
         ra_spill_handle_pcopy(c, i);
      } else {
         ra_spill_handle_instr(c, i);
      }
   }

   // A successor already walked means a back edge, and its entry state is fixed. This block must
   // match it: store what the header expects in memory, load what it expects in registers, then
   // fill in the phi sources. Only the first successor is looked at, so the back edge has to be
   // that one.
   struct qsc_block *succ = b->succs[0];
   if (succ && is_visited(c, succ)) {
      const struct qsc_insert_cursor at = qsc_before_terminator(b);
      auto wanted = [&](uint32_t name) { return bi.has_live_out && name < bi.live_out.size() && bi.live_out[name]; };
      for (spill_rec *r : live_tops(c)) {
         if (wanted(r->reg->name))
            continue;
         if (!(r->can_remat && !r->reg->merge_set))
            spill(c, r->loc, r->reg, at);
         make_dead_all(c, r);
      }
      // Handled after the stores above, which free the registers of the values the header does not
      // want.
      for (unsigned n = 1; n < c->names && bi.has_live_out; n++) {
         if (!bi.live_out[n] || c->recs[n].inserted)
            continue;
         spill_rec *r = &c->recs[n];
         fresh(c, r, c->live->definitions[n]);
         make_live(c, r);
         reload_def(c, r, at);
      }
      const unsigned k = qsc_block_get_pred_index(succ, b);
      qsc_foreach_instr (phi, &succ->instr_list) {
         if (phi->opc != OPC_META_PHI)
            break;
         if (k >= phi->num_srcs)
            continue;
         struct qsc_reg *s = phi->srcs[k];
         // Only a source whose record is live and still describes that very value is rewritten.
         if ((s->flags & QSC_REG_SSA) && s->def && s->def->name && s->def->name < c->recs.size() &&
             rec_of(c, s->def)->inserted && rec_of(c, s->def)->reg == s->def)
            set_src(s, rec_of(c, s->def)->loc);
      }
   }

   // Recorded last, so successors see the state after the edge repair; visited then tells them
   // that the table can be used.
   bi.remap.clear();
   for (spill_rec *r : live_tops(c))
      record_live_out(c, r, bi);
   bi.visited = true;
}

/* ------------------------------------------------------------------------ */
/* Next-use distances                                                       */

bool same_set(const struct qsc_reg *a, const struct qsc_reg *b) { return a->merge_set == b->merge_set; }

// A rough length used only to compare distances. An ordinary instruction with repeat 3 counts 4;
// copies and collects count what has to move between merge sets, and other meta instructions count
// nothing.
uint32_t instr_cycles(const struct qsc_instr *i)
{
   if (i->opc == OPC_META_PARALLEL_COPY) {
      uint32_t n = 0;
      for (unsigned s = 0; s < i->num_srcs; s++) {
         const struct qsc_reg *src = i->srcs[s];
         if (!src->def || (s < i->num_dsts && !same_set(src->def, i->dsts[s])))
            n += qsc_reg_elems(s < i->num_dsts ? i->dsts[s] : src);
      }
      return n;
   }
   if (i->opc == OPC_META_COLLECT) {
      uint32_t n = 0;
      for (unsigned s = 0; s < i->num_srcs; s++)
         n += !i->srcs[s]->def || !same_set(i->srcs[s]->def, i->dsts[0]);
      return n;
   }
   if (qsc_is_meta(i))
      return 0;
   return 1 + i->repeat;
}

/* Loop depth per block index: the natural loops of the back edges (an edge
 * into a block that dominates its source) holding each block. */
std::vector<unsigned> loop_depths(struct qsc_ir *ir, unsigned nblocks)
{
   std::vector<unsigned> depth(nblocks, 0);
   qsc_foreach_block (h, &ir->blocks) {
      for (unsigned k = 0; k < h->preds_count; k++) {
         struct qsc_block *tail = h->preds[k];
         if (!qsc_block_dominates(h, tail))
            continue;
         std::vector<bool> in(nblocks, false);
         std::vector<struct qsc_block *> work = {tail};
         // Marking the header first stops the backward walk there, so only blocks inside the loop
         // are reached. Each back edge adds one, so two back edges to one header count twice for
         // the blocks in both loops.
         in[h->index] = true;
         while (!work.empty()) {
            struct qsc_block *x = work.back();
            work.pop_back();
            if (in[x->index])
               continue;
            in[x->index] = true;
            for (unsigned j = 0; j < x->preds_count; j++)
               work.push_back(x->preds[j]);
         }
         for (unsigned n = 0; n < nblocks; n++)
            depth[n] += in[n];
      }
   }
   return depth;
}

// A backward data-flow pass, repeated until nothing changes. The distances at block ends start at
// NO_USE and only ever shrink, so it comes to rest. The per-operand distances left at the end are
// those of the last round.
void compute_next_use(spiller *c)
{
   const std::vector<unsigned> depth = loop_depths(c->ir, (unsigned)c->blocks.size());
   std::vector<struct qsc_block *> order;
   qsc_foreach_block (b, &c->ir->blocks) {
      order.push_back(b);
      ra_spill_block_info &bi = c->blocks[b->index];
      bi.start.assign(c->names, NO_USE);
      bi.end.assign(c->names, NO_USE);
      bi.cycles = 0;
      qsc_foreach_instr (i, &b->instr_list)
         bi.cycles += instr_cycles(i);
   }
   std::vector<uint32_t> tmp;
   for (bool changed = true; changed;) {
      changed = false;
      for (auto it = order.rbegin(); it != order.rend(); ++it) {
         struct qsc_block *b = *it;
         ra_spill_block_info &bi = c->blocks[b->index];
         // tmp holds the distances as seen after the current instruction, counted from the block's
         // start, and turns into the start distances when the walk reaches the top.
         tmp = bi.end;
         uint32_t cycle = bi.cycles;
         qsc_foreach_instr_rev (i, &b->instr_list) {
            // The operands record what lies beyond the instruction, so they are read before its
            // own uses and definitions change tmp.
            for (unsigned d = 0; d < i->num_dsts; d++)
               if (counted_dst(i->dsts[d]) && i->dsts[d]->name < c->names)
                  c->next_use[i->dsts[d]] = tmp[i->dsts[d]->name];
            for (unsigned s = 0; s < i->num_srcs; s++)
               if (ra_counted_src(i->srcs[s]))
                  c->next_use[i->srcs[s]] = tmp[i->srcs[s]->def->name];
            cycle -= instr_cycles(i);
            if (i->opc == OPC_META_PARALLEL_COPY) {
               for (unsigned s = 0; s < i->num_srcs && s < i->num_dsts; s++) {
                  const struct qsc_reg *src = i->srcs[s];
                  if (!ra_counted_src(src))
                     continue;
                  // A source whose place the destination takes over is not really used by the
                  // copy, so it inherits the destination's next use.
                  tmp[src->def->name] = same_place(src->def, i->dsts[s]) ? tmp[i->dsts[s]->name] : cycle;
               }
            } else if (i->opc != OPC_META_PHI) {
               // Phi sources are read at the end of the predecessors and are added there instead.
               for (unsigned s = 0; s < i->num_srcs; s++)
                  if (ra_counted_src(i->srcs[s]))
                     tmp[i->srcs[s]->def->name] = cycle;
            }
            for (unsigned d = 0; d < i->num_dsts; d++)
               if (counted_dst(i->dsts[d]) && i->dsts[d]->name < c->names)
                  tmp[i->dsts[d]->name] = NO_USE;
         }
         bi.start = tmp;
         for (unsigned k = 0; k < b->preds_count; k++) {
            struct qsc_block *p = b->preds[k];
            ra_spill_block_info &pi = c->blocks[p->index];
            const uint32_t d = pi.cycles + (depth[p->index] < depth[b->index] ? 100000 : 0);
            for (unsigned n = 1; n < c->names; n++)
               if (bi.start[n] != NO_USE && bi.start[n] + d < pi.end[n]) {
                  pi.end[n] = bi.start[n] + d;
                  changed = true;
               }
            qsc_foreach_instr (phi, &b->instr_list) {
               if (phi->opc != OPC_META_PHI)
                  break;
               if (k >= phi->num_srcs || !ra_counted_src(phi->srcs[k]) || !phi->dsts[0]->name)
                  continue;
               // The phi's own next use, stored during the walk just done, counts as a use of
               // source k, but only on edge k.
               const uint32_t u = nu(c, phi->dsts[0]);
               const uint32_t n = phi->srcs[k]->def->name;
               if (u != NO_USE && u + d < pi.end[n]) {
                  pi.end[n] = u + d;
                  changed = true;
               }
            }
         }
      }
   }
}

/* ------------------------------------------------------------------------ */
/* Clean-up                                                                 */

struct qsc_reg *replacement(struct qsc_instr *phi) { return (struct qsc_reg *)phi->pass_data; }

struct qsc_reg *resolved(struct qsc_reg *def)
{
   // Follows a single step; simplify_phis shortens longer chains between rounds.
   if (def && def->instr && def->instr->opc == OPC_META_PHI && replacement(def->instr))
      return replacement(def->instr);
   return def;
}

void redirect(struct qsc_reg *src)
{
   if (!src || !(src->flags & QSC_REG_SSA) || !src->def)
      return;
   src->def = resolved(src->def);
}

// A phi whose sources are all one value, or the phi itself, is replaced by that value: x = phi(a,
// x) becomes a. A source that is an immediate, a constant or otherwise no SSA value blocks this.
// With no source other than itself the replacement stays null.
bool simplify_phi(struct qsc_instr *phi)
{
   struct qsc_reg *same = nullptr;
   for (unsigned s = 0; s < phi->num_srcs; s++) {
      struct qsc_reg *src = phi->srcs[s];
      if (!(src->flags & QSC_REG_SSA) || !src->def)
         return false;
      if (src->def == phi->dsts[0])
         continue;
      if (same && src->def != same)
         return false;
      same = src->def;
   }
   phi->pass_data = same;
   phi->flags |= QSC_INSTR_UNUSED;
   return true;
}

void simplify_phis(struct qsc_ir *ir)
{
   // pass_data is a general field, so values left in it by other code are cleared before it is
   // read as a replacement.
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         if (i->opc == OPC_META_PHI)
            i->pass_data = nullptr;
   // One replaced phi can make another one trivial, and sources passed earlier in the round may
   // still name it, so the rounds go on until none changes a phi.
   for (bool changed = true; changed;) {
      changed = false;
      qsc_foreach_block (b, &ir->blocks) {
         qsc_foreach_instr (i, &b->instr_list) {
            if (i->opc == OPC_META_PHI || (i->flags & QSC_INSTR_UNUSED))
               continue;
            for (unsigned s = 0; s < i->num_srcs; s++)
               redirect(i->srcs[s]);
         }
         for (struct qsc_block *succ : b->succs) {
            if (!succ)
               continue;
            qsc_foreach_instr (phi, &succ->instr_list) {
               if (phi->opc != OPC_META_PHI)
                  break;
               if (phi->flags & QSC_INSTR_UNUSED) {
                  struct qsc_reg *r = replacement(phi);
                  if (r && r->instr && r->instr->opc == OPC_META_PHI && replacement(r->instr) &&
                      replacement(r->instr) != r) {
                     // The replacement was itself replaced, so this moves one link further down
                     // the chain.
                     phi->pass_data = replacement(r->instr);
                     changed = true;
                  }
                  continue;
               }
               for (unsigned s = 0; s < phi->num_srcs; s++)
                  redirect(phi->srcs[s]);
               changed |= simplify_phi(phi);
            }
         }
      }
   }
}

void remove_dead(struct qsc_ir *ir)
{
   qsc_foreach_block (b, &ir->blocks) {
      qsc_foreach_instr_safe (i, &b->instr_list) {
         if (!(i->flags & QSC_INSTR_UNUSED))
            continue;
         if (i->opc != OPC_META_PARALLEL_COPY) {
            qsc_list_del(&i->node);
            continue;
         }
         for (unsigned k = 0; k < i->num_dsts;) {
            if (!(i->dsts[k]->flags & QSC_REG_SSA)) {
               k++;
               continue;
            }
            i->num_dsts--;
            i->num_srcs--;
            // The last pair fills the gap and k stays, so the moved pair is tested next. With an
            // SSA pair at 0 and another kind at 1, the second moves to 0 and the copy remains with
            // one pair.
            i->dsts[k] = i->dsts[i->num_dsts];
            i->srcs[k] = i->srcs[i->num_srcs];
         }
         if (!i->num_dsts)
            qsc_list_del(&i->node);
      }
   }
}

// Moves the base MOV down to the common dominator of all macros, which shortens its life. With no
// macro, or when it is already in that block, it stays where it is.
void place_base(spiller *c)
{
   struct qsc_block *to = c->macro_lca;
   if (!to || to == c->base_mov->block)
      return;
   qsc_list_del(&c->base_mov->node);
   // Phis have to stay at the head of their block, so the MOV goes behind the last one.
   struct qsc_instr *last = qsc_block_get_last_phi(to);
   if (last)
      qsc_list_add_after(&c->base_mov->node, &last->node);
   else
      qsc_list_add_after(&c->base_mov->node, &to->instr_list);
   c->base_mov->block = to;
}

// The old sets do not fit the new instructions, so they are dropped and built again. Splits and
// collects are merged first, by force, at the offsets their intervals already imply, before
// qsc_merge_regs handles the rest.
void rebuild_merge_sets(struct qsc_liveness *live, struct qsc_ir *ir)
{
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         for (unsigned d = 0; d < i->num_dsts; d++) {
            i->dsts[d]->merge_set = nullptr;
            i->dsts[d]->merge_set_offset = 0;
         }
   qsc_index_instrs_for_merge_sets(ir);
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list) {
         if (i->opc != OPC_META_SPLIT && i->opc != OPC_META_COLLECT)
            continue;
         struct qsc_reg *d = i->dsts[0];
         for (unsigned s = 0; s < i->num_srcs; s++) {
            struct qsc_reg *src = i->srcs[s];
            if (!(src->flags & QSC_REG_SSA) || !src->def || (src->flags & QSC_REG_KILL) ||
                !ra_reg_is_src(src))
               continue;
            struct qsc_reg *val = src->def;
            if (val->interval_start < d->interval_end && d->interval_start < val->interval_end)
               qsc_force_merge(d, val, (int)val->interval_start - (int)d->interval_start);
         }
      }
   qsc_merge_regs(live, ir);
}

} // namespace

// Returns false only when the program is refused, before any instruction was changed. On success
// *live points to a new liveness record, and the private memory size includes the slots.
bool qsc_spill(struct qsc_shader_variant *v, struct qsc_liveness **live, const struct qsc_ra_reg_file_limits *limits)
{
   spiller c;
   c.interval_add = ra_spill_on_add;
   c.interval_delete = ra_spill_on_delete;
   c.interval_readd = ra_spill_on_readd;
   c.v = v;
   c.ir = v->backend_ir;
   c.live = *live;
   c.names = c.live->definitions_count;
   // Indexed by name; entry 0 stays unused because names start at 1.
   c.recs.resize(c.names);
   for (unsigned n = 1; n < c.names; n++)
      fresh(&c, &c.recs[n], c.live->definitions[n]);
   c.limits = *limits;
   c.merged = v->compiler->shared_half_full_regs;
   // Slots are laid out behind the private memory the shader already uses.
   c.next_byte = v->private_mem_size;
   unsigned nblocks = 0;
   qsc_foreach_block (b, &c.ir->blocks)
      b->index = nblocks++;
   if (!nblocks)
      return true;
   /* Those distances are kept per value at both ends of every block: a
    * program too large for them is refused, not left to exhaust memory. */
   if (uint64_t(nblocks) * c.names * 2 * sizeof(uint32_t) > NEXT_USE_BUDGET) {
      // With 100000 values, 1000 blocks need 800000000 bytes and pass, while 1400 blocks need
      // 1120000000 and are refused.
      qsc_variant_refuse(v, nullptr, "too large to spill: %u blocks, %u values", nblocks, c.names);
      return false;
   }
   c.blocks.resize(nblocks);

   struct qsc_block *first = qsc_container_of(c.ir->blocks.next, struct qsc_block, node);
   struct qsc_instr *at = nullptr;
   qsc_foreach_instr (i, &first->instr_list)
      if (i->opc != OPC_META_INPUT && i->opc != OPC_META_TEX_PREFETCH) {
         at = i;
         break;
      }
   // Placed behind the inputs and prefetches that open the first block, so it comes before any
   // macro at first; place_base moves it later.
   c.base_mov = qsc_instr_create_at(at ? qsc_before_instr(at) : qsc_after_block(first), OPC_MOV, 1, 1);
   c.base_mov->cat1.from_type = c.base_mov->cat1.to_type = QSC_TYPE_U32;
   c.base = ra_spill_new_dst(c.base_mov, 0);
   qsc_src_create(c.base_mov, 0, QSC_REG_IMMED)->uim_val = 0;
   // The base register is not counted by the walk, so two units are set aside for it here. A limit
   // below 2 becomes 0 instead of wrapping.
   c.limits.full = c.limits.full >= 2 ? c.limits.full - 2 : 0;

   qsc_foreach_block (b, &c.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         for (unsigned d = 0; d < i->num_dsts; d++)
            if (i->dsts[d]->merge_set)
               i->dsts[d]->merge_set->spill_slot = ~0u;
   compute_next_use(&c);
   // remove_dead deletes whatever carries this flag, so old marks must go before the walk sets its
   // own.
   qsc_foreach_block (b, &c.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         i->flags &= ~QSC_INSTR_UNUSED;
   qsc_foreach_block (b, &c.ir->blocks)
      ra_spill_handle_block(&c, b);

   // Phis are simplified before the deletion, which takes out the ones they make redundant. New
   // parallel copies are created only after the old ones have been dissolved.
   simplify_phis(c.ir);
   remove_dead(c.ir);
   qsc_create_parallel_copies(c.ir);
   place_base(&c);
   // The new record hangs under the same ralloc parent as the old one, so it is freed together
   // with that parent.
   void *mem = ralloc_parent(*live);
   *live = qsc_calc_liveness_for(mem, c.ir, ra_reg_is_src, ra_reg_is_dst);
   rebuild_merge_sets(*live, c.ir);
   v->private_mem_size = c.next_byte;
   return true;
}
