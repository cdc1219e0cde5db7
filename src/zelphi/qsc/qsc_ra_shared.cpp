/*
 * Shared-register allocation ahead of the main allocator: every shared value
 * gets a fixed register of the 64-unit shared file. A value that does not fit
 * is never written to memory: it is copied once into a normal register right
 * after its definition, and later uses read that copy or have it moved back
 * into a shared register just before them. An instruction whose shared
 * destination finds no room may be demoted to write a normal register.
 */
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "util/log.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_context.h"
#include "zelphi/qsc/qsc_ra.h"
#include "zelphi/qsc/qsc_ra_shared.h"
#include "zelphi/qsc/qsc_shader.h"

#define NONE 0xffffu

namespace {

struct shared_iv : qsc_reg_interval {
   uint16_t start = 0, end = 0, home = 0;
   uint16_t placed_at = 0; /* for the placement */
   shared_iv *next_placed = nullptr;
   struct qsc_reg *copy = nullptr; /* the normal-register home once moved out */
   bool pinned = false, needs_reload = false;
};

struct block_info {
   bool visited = false;
   /* The names live out, in increasing order: only for a predecessor
    * entered across a back edge. */
   std::vector<uint32_t> live_out;
};

struct shared_ctx : qsc_reg_ctx {
   struct qsc_shader_variant *v;
   struct qsc_ir *ir;
   struct qsc_liveness *live;
   uint64_t free = ~UINT64_C(0); /* a bit per unit of the file */
   /* The top-level live values by start, equal starts in the order they
    * came: a few dozen at most, walked whole by every choice of units. */
   qsc_shared_placement<shared_iv> placement;
   std::vector<shared_iv *> hit; /* free_space's, kept for its storage */
   /* No placement of this block has been longer: one that starts this many
    * units below a unit ends before it. */
   unsigned placement_max_len = 0;
   std::vector<shared_iv> ivs;
   /* The names shared when the pass starts, in order: the only ones it
    * touches, walked per block instead of every name of the program. */
   std::vector<uint32_t> shared_names;
   /* The same names as a mask of the liveness sets' words, with the words
    * that hold any, so a block reads only those words of its live-in set. */
   std::vector<uint32_t> shared_mask, shared_words;
   std::vector<bool> is_shared_name;
   /* Shared names in most words: a block's live-in set, mostly empty runs of
    * words, is cheaper to walk whole. */
   bool scan_live_in = false;
   /* The shared names made live since the last block's start: the only ones
    * whose interval state the next block resets. */
   std::vector<uint32_t> touched;
   std::unordered_map<const struct qsc_reg *, struct qsc_reg *> pcopy_src_value;
   /* The parallel copies in program order, for their fix-up after all
    * blocks: a walk of the program's instructions finds no others. */
   std::vector<struct qsc_instr *> pcopies;
   /* Whether the pass made a split or a collect, which then is coalesced. */
   bool made_parts = false;
   /* The sources of the instruction at hand that read a shared value, found
    * once, and the count of source changes (a copy read instead, a swap) when
    * they were: while it stands, a walk over the sources takes just them. */
   std::vector<unsigned> shared_at;
   unsigned src_changes = 0, shared_at_changes = 0;
   std::vector<block_info> blocks;
   unsigned rr = 0;
   bool quirk = false, scalar_preds = false;
   const char *failure = nullptr;
};

shared_ctx *ra_shared_ctx_of(qsc_reg_ctx *t) { return static_cast<shared_ctx *>(t); }
shared_iv *as_iv(qsc_reg_interval *i) { return static_cast<shared_iv *>(i); }

/* The shared flag first: most sources of a mixed instruction fail it. */
bool shared_src(const struct qsc_reg *s) { return s && (s->flags & QSC_REG_SHARED) && ra_counted_src(s); }
bool shared_dst(const struct qsc_reg *d) { return ra_reg_is_dst(d) && (d->flags & QSC_REG_SHARED) && d->name; }
shared_iv *iv_of(shared_ctx *c, const struct qsc_reg *def) { return &c->ivs[def->name]; }
unsigned file_limit(const struct qsc_reg *r) { return (r->flags & QSC_REG_HALF) ? 32 : 64; }

/* The bits [lo, lo + n) of the file, n at least 1 and lo + n at most 64. */
uint64_t unit_mask(unsigned lo, unsigned n) { return (n >= 64 ? ~UINT64_C(0) : (UINT64_C(1) << n) - 1) << lo; }

void mark(shared_ctx *c, shared_iv *iv, bool used)
{
   const unsigned end = std::min<unsigned>(iv->end, 64);
   if (iv->start >= end)
      return;
   const uint64_t m = unit_mask(iv->start, end - iv->start);
   c->free = used ? c->free & ~m : c->free | m;
}

void ra_shared_on_add(qsc_reg_ctx *t, qsc_reg_interval *i)
{
   shared_ctx *c = ra_shared_ctx_of(t);
   shared_iv *iv = as_iv(i);
   mark(c, iv, true);
   c->placement_max_len = std::max<unsigned>(c->placement_max_len, iv->end - iv->start);
   c->placement.add(iv);
}
void ra_shared_on_delete(qsc_reg_ctx *t, qsc_reg_interval *i)
{
   shared_ctx *c = ra_shared_ctx_of(t);
   shared_iv *iv = as_iv(i);
   mark(c, iv, false);
   c->placement.remove(iv);
}
void ra_shared_on_readd(qsc_reg_ctx *t, qsc_reg_interval *parent, qsc_reg_interval *child)
{
   shared_iv *p = as_iv(parent), *ch = as_iv(child);
   ch->start = (uint16_t)(p->start + (ch->reg->interval_start - p->reg->interval_start));
   ch->end = (uint16_t)(ch->start + (ch->reg->interval_end - ch->reg->interval_start));
   ra_shared_on_add(t, child);
}

shared_iv *top_of(shared_iv *iv) { return as_iv(qsc_reg_interval_top(iv)); }

/* The unit of a live value: its top-level ancestor's plus its offset there. */
unsigned unit_of(shared_iv *iv)
{
   shared_iv *t = top_of(iv);
   return t->start + (iv->reg->interval_start - t->reg->interval_start);
}

unsigned num_at(unsigned unit, const struct qsc_reg *r) { return ra_physreg_to_num(unit, r->flags | QSC_REG_SHARED); }

void set_num(struct qsc_reg *r, unsigned num)
{
   if (r->flags & QSC_REG_ARRAY)
      r->array.base = (uint16_t)num;
   r->num = (uint16_t)num;
}

void reset(shared_iv *iv, struct qsc_reg *reg)
{
   iv->reg = reg;
   iv->parent = nullptr;
   iv->children.clear();
   iv->inserted = false;
   iv->copy = nullptr;
   iv->pinned = iv->needs_reload = false;
}

void make_live(shared_ctx *c, shared_iv *iv, unsigned start)
{
   c->touched.push_back((uint32_t)(iv - c->ivs.data()));
   iv->start = (uint16_t)start;
   iv->end = (uint16_t)(start + qsc_reg_size(iv->reg));
   if (!iv->inserted)
      qsc_reg_interval_insert(c, iv);
}
void make_dead(shared_ctx *c, shared_iv *iv) { qsc_reg_interval_kill(c, iv); }
void make_dead_all(shared_ctx *c, shared_iv *iv) { qsc_reg_interval_kill_all(c, iv); }

bool childless_top(const shared_iv *iv) { return iv->inserted && !iv->parent && iv->children.empty(); }

/* ------------------------------------------------------------------------ */
/* Choosing units                                                           */

bool range_ok(shared_ctx *c, const struct qsc_reg *r, unsigned start)
{
   const unsigned size = qsc_reg_size(r);
   for (unsigned u = start; u < start + size; u++) {
      if (u >= 64)
         return false;
      if ((c->free >> u) & 1)
         continue;
      /* held by a live value of the same merge set at the same place in it */
      if (!r->merge_set)
         return false;
      /* The top-level values hold no unit twice: u's holder starts at the
       * last start not above it, but where an empty value sits alone. */
      const shared_iv *h = c->placement.last_start_covering(u);
      if (!h) {
         /* The placements that end before u are passed over. */
         const unsigned lo = u >= c->placement_max_len ? u - c->placement_max_len + 1 : 0;
         c->placement.foreach_from(lo, [&](const shared_iv *v) {
            if (v->start > u)
               return false;
            if (u >= v->end)
               return true;
            h = v;
            return false;
         });
      }
      if (!h || h->reg->merge_set != r->merge_set ||
          r->merge_set_offset + (u - start) != h->reg->merge_set_offset + (u - h->start))
         return false;
   }
   return true;
}

bool all_free(shared_ctx *c, unsigned start, unsigned size)
{
   const unsigned end = start + size;
   if (end <= start)
      return true; /* an empty (or wrapped) range holds no unit */
   if (end > 64)
      return false;
   const uint64_t m = unit_mask(start, size);
   return (c->free & m) == m;
}

unsigned first_candidate(unsigned rr, unsigned align, unsigned size, unsigned limit)
{
   unsigned cand = (rr + align - 1) / align * align;
   return cand + size > limit ? 0 : cand;
}

/* The first free run of size units (1 to limit) over the places that are
 * multiples of align and end within limit, tried upwards from first (one of
 * them) and then upwards from 0: a bit per place, set where the run starting
 * there is free. */
unsigned find_free_run(shared_ctx *c, unsigned first, unsigned align, unsigned size, unsigned limit)
{
   uint64_t ok = c->free;
   for (unsigned covered = 1; covered < size && ok;) {
      const unsigned step = std::min(covered, size - covered);
      ok &= ok >> step;
      covered += step;
   }
   const unsigned places = limit - size + 1;
   uint64_t lattice = 0;
   if (align == 1) {
      lattice = ~UINT64_C(0);
   } else if (align == 2) {
      lattice = UINT64_C(0x5555555555555555);
   } else {
      for (unsigned p = 0; p < places; p += align)
         lattice |= UINT64_C(1) << p;
   }
   ok &= lattice & unit_mask(0, places);
   if (!ok)
      return NONE;
   const uint64_t above = ok & (~UINT64_C(0) << first);
   return (unsigned)__builtin_ctzll(above ? above : ok);
}

unsigned get_reg(shared_ctx *c, struct qsc_reg *r, bool for_reload)
{
   const unsigned size = qsc_reg_size(r), limit = file_limit(r);
   const bool full = !(r->flags & QSC_REG_HALF);
   struct qsc_instr *def = r->instr;

   if (unsigned sub = def ? qsc_is_subreg_move(def) : 0) {
      struct qsc_reg *s = def->srcs[0];
      if (shared_src(s) && iv_of(c, s->def)->inserted) {
         const unsigned cand = unit_of(iv_of(c, s->def)) + (sub == 2 ? 1 : 0);
         if (cand + size <= limit && range_ok(c, r, cand))
            return cand;
      }
   }
   if (struct qsc_merge_set *set = r->merge_set) {
      if (set->preferred_reg != 0xffff) {
         const unsigned cand = set->preferred_reg + r->merge_set_offset;
         if (cand < limit && (!full || cand % 2 == 0) && range_ok(c, r, cand))
            return cand;
         qsc_ra_handle_unavailable_merge_set(r);
      } else if (set->size > size && set->size <= limit) {
         const unsigned align = std::max<unsigned>(set->alignment, 1);
         const unsigned first = first_candidate(c->rr, align, set->size, limit);
         const unsigned cand = find_free_run(c, first, align, set->size, limit);
         if (cand != NONE) {
            c->rr = (cand + set->size) % limit;
            return cand + r->merge_set_offset;
         }
      }
   }
   if (!for_reload && def) {
      const unsigned cat = qsc_opc_cat(def->opc);
      if ((cat >= 1 && cat <= 4) || def->opc == OPC_GETFIBERID) {
         for (unsigned s = 0; s < def->num_srcs; s++) {
            struct qsc_reg *src = def->srcs[s];
            if (!shared_src(src) || ((src->flags ^ r->flags) & QSC_REG_HALF) || qsc_reg_size(src->def) < size)
               continue;
            const unsigned cand = ra_num_to_physreg(src->num, src->flags | QSC_REG_SHARED);
            if ((!full || cand % 2 == 0) && cand + size <= limit && range_ok(c, r, cand))
               return cand;
         }
      }
   }
   if (size > limit)
      return NONE;
   const unsigned step = full ? 2 : 1;
   const unsigned first = first_candidate(c->rr, step, size, limit);
   if (!size)
      return first;
   const unsigned cand = find_free_run(c, first, step, size, limit);
   if (cand != NONE)
      c->rr = (cand + size) % limit;
   return cand;
}

/* The cheapest place to empty: values already copied out cost nothing, a
 * place overlapping a value pinned by this instruction cannot be used. A live
 * value [start, end) overlaps the places in (start - size, end): its cost and
 * pin are added over that run of places at once, the pins counted in the
 * high half of one word so that a place's sum is one addition (both halves
 * stay far below 2^32, so differences that wrap sum back exactly). */
unsigned find_best_spill_reg(shared_ctx *c, const struct qsc_reg *r, unsigned size, unsigned align)
{
   const unsigned limit = file_limit(r);
   if (size > limit)
      return NONE;
   qsc_shared_place_costs costs(size, limit);
   c->placement.foreach_from(0, [&](const shared_iv *h) {
      costs.add(h->start, h->end, h->pinned ? UINT64_C(1) << 32 : h->copy ? 0 : (uint64_t)(h->end - h->start));
      return true;
   });
   return costs.best(first_candidate(c->rr, align, size, limit), align);
}

/* ------------------------------------------------------------------------ */
/* Moves between the files                                                  */

struct qsc_reg *new_dst(struct qsc_instr *i, unsigned flags, unsigned wrmask)
{
   struct qsc_reg *d = qsc_dst_create(i, QSC_REGID_INVALID, flags);
   d->instr = i;
   d->wrmask = (uint16_t)wrmask;
   return d;
}

/* A move of a whole value, one repeat per element. */
struct qsc_instr *make_move(struct qsc_insert_cursor at, const struct qsc_reg *value)
{
   const unsigned elems = qsc_reg_elems(value);
   struct qsc_instr *mov = qsc_instr_create_at(at, OPC_MOV, 1, 1);
   mov->cat1.from_type = mov->cat1.to_type = (value->flags & QSC_REG_HALF) ? QSC_TYPE_U16 : QSC_TYPE_U32;
   mov->repeat = (uint8_t)(elems ? elems - 1 : 0);
   return mov;
}
unsigned rpt_flag(const struct qsc_instr *mov) { return mov->repeat ? (unsigned)QSC_REG_R : 0u; }

/* Shared register -> new normal SSA value. */
struct qsc_reg *copy_out(struct qsc_insert_cursor at, const struct qsc_reg *value, unsigned num, unsigned wrmask)
{
   struct qsc_instr *mov = make_move(at, value);
   struct qsc_reg *d = new_dst(mov, QSC_REG_SSA | (value->flags & QSC_REG_HALF), wrmask);
   struct qsc_reg *s = qsc_src_create(mov, num, QSC_REG_SHARED | (value->flags & QSC_REG_HALF) | rpt_flag(mov));
   s->wrmask = (uint16_t)wrmask;
   return d;
}

/* Normal SSA value -> shared register. */
void copy_in(struct qsc_insert_cursor at, const struct qsc_reg *value, struct qsc_reg *from, unsigned num)
{
   struct qsc_instr *mov = make_move(at, value);
   new_dst(mov, QSC_REG_SHARED | (value->flags & QSC_REG_HALF), value->wrmask)->num = (uint16_t)num;
   struct qsc_reg *s = qsc_src_create(mov, QSC_REGID_INVALID, QSC_REG_SSA | (from->flags & QSC_REG_HALF) | rpt_flag(mov));
   s->def = from;
   s->wrmask = value->wrmask;
}

/* Right after a definition, after the run of phis or inputs it starts in. */
struct qsc_insert_cursor after_def(struct qsc_instr *def)
{
   if (def->opc == OPC_META_PHI || def->opc == OPC_META_INPUT) {
      struct qsc_instr *last = def;
      for (struct qsc_list *n = def->node.next; n != &def->block->instr_list; n = n->next) {
         struct qsc_instr *i = qsc_container_of(n, struct qsc_instr, node);
         if (i->opc != def->opc)
            break;
         last = i;
      }
      return qsc_after_instr(last);
   }
   return qsc_after_instr(def);
}

/* Parts of a normal-register copy, made at a place that moves on. */
struct qsc_reg *extract_copy(struct qsc_reg *copy, unsigned off, unsigned count, struct qsc_insert_cursor &at)
{
   const unsigned elems = qsc_reg_elems(copy);
   if (off == 0 && count == elems)
      return copy;
   auto part = [&](unsigned k) -> struct qsc_reg * {
      if (elems == 1)
         return copy;
      struct qsc_instr *sp = qsc_instr_create_at(at, OPC_META_SPLIT, 1, 1);
      at = qsc_after_instr(sp);
      sp->split.off = (int32_t)k;
      struct qsc_reg *d = new_dst(sp, QSC_REG_SSA | (copy->flags & QSC_REG_HALF), 1);
      struct qsc_reg *s = qsc_src_create(sp, QSC_REGID_INVALID, copy->flags & (QSC_REG_SSA | QSC_REG_HALF));
      s->def = copy;
      s->wrmask = copy->wrmask;
      return d;
   };
   if (count == 1)
      return part(off);
   std::vector<struct qsc_reg *> parts;
   for (unsigned k = 0; k < count; k++)
      parts.push_back(part(off + k));
   struct qsc_instr *col = qsc_instr_create_at(at, OPC_META_COLLECT, 1, count);
   at = qsc_after_instr(col);
   struct qsc_reg *d = new_dst(col, QSC_REG_SSA | (copy->flags & QSC_REG_HALF), (1u << count) - 1);
   for (struct qsc_reg *p : parts)
      qsc_src_create(col, QSC_REGID_INVALID, p->flags & (QSC_REG_SSA | QSC_REG_HALF))->def = p;
   return d;
}

void give_children_copies(shared_iv *iv, struct qsc_insert_cursor &at, bool &made_parts)
{
   for (auto &kv : iv->children) {
      shared_iv *ch = as_iv(kv.second);
      if (!ch->copy) {
         const unsigned off = (ch->reg->interval_start - iv->reg->interval_start) / qsc_reg_elem_size(ch->reg);
         ch->copy = extract_copy(iv->copy, off, qsc_reg_elems(ch->reg), at);
         /* Any other copy than the whole one is a part made here. */
         made_parts |= ch->copy != iv->copy;
         ch->home = (uint16_t)unit_of(ch);
      }
      give_children_copies(ch, at, made_parts);
   }
}

/* Empties [start, start + size): values not yet copied out get their copy
 * right after their definition. */
void free_space(shared_ctx *c, unsigned start, unsigned size)
{
   std::vector<shared_iv *> &hit = c->hit;
   hit.clear();
   /* None that starts this far below the range reaches into it. */
   const unsigned lo = start >= c->placement_max_len ? start - c->placement_max_len + 1 : 0;
   c->placement.foreach_from(lo, [&](shared_iv *h) {
      if (h->start >= start + size)
         return false;
      if (h->end > start)
         hit.push_back(h);
      return true;
   });
   for (shared_iv *iv : hit) {
      struct qsc_insert_cursor at = after_def(iv->reg->instr);
      if (!iv->copy) {
         iv->copy = copy_out(at, iv->reg, num_at(iv->start, iv->reg), iv->reg->wrmask);
         iv->home = iv->start;
         at = qsc_after_instr(iv->copy->instr);
      }
      give_children_copies(iv, at, c->made_parts);
      make_dead_all(c, iv);
   }
}

void fail(shared_ctx *c, const char *why)
{
   if (!c->failure)
      c->failure = why;
}

/* ------------------------------------------------------------------------ */
/* Demotion                                                                 */

bool has_copy(shared_ctx *c, const struct qsc_reg *s)
{
   return shared_src(s) && iv_of(c, s->def)->copy;
}
bool imm_or_copied(shared_ctx *c, const struct qsc_reg *s)
{
   return (s->flags & QSC_REG_IMMED) || has_copy(c, s);
}

/* Reads the value's normal-register copy instead. */
void read_copy(shared_ctx *c, struct qsc_reg *s)
{
   shared_iv *iv = iv_of(c, s->def);
   s->flags &= ~QSC_REG_SHARED;
   s->def = iv->copy;
   s->num = QSC_REGID_INVALID;
   c->src_changes++;
}

bool try_demote_instruction(shared_ctx *c, struct qsc_instr *i)
{
   const unsigned cat = qsc_opc_cat(i->opc);
   bool ok = false;
   if (cat == 1 && i->opc != OPC_MOVMSK) {
      ok = i->num_srcs >= 1 && (i->srcs[0]->flags & (QSC_REG_CONST | QSC_REG_IMMED));
   } else if (cat == 2) {
      ok = i->num_srcs < 2 || imm_or_copied(c, i->srcs[0]) || imm_or_copied(c, i->srcs[1]);
   } else if (cat == 3 && i->num_srcs >= 2) {
      const struct qsc_reg *s1 = i->srcs[1];
      if (!(s1->flags & QSC_REG_SSA) || has_copy(c, s1)) {
         ok = true;
      } else if ((i->opc == OPC_MAD_U16 || i->opc == OPC_MAD_S16 || i->opc == OPC_MAD_U24 || i->opc == OPC_MAD_S24 ||
                  i->opc == OPC_MAD_F16 || i->opc == OPC_MAD_F32) &&
                 imm_or_copied(c, i->srcs[0])) {
         std::swap(i->srcs[0], i->srcs[1]);
         c->src_changes++;
         ok = true;
      }
   } else if (cat == 4) {
      ok = i->num_srcs >= 1 && has_copy(c, i->srcs[0]);
   }
   if (!ok)
      return false;
   for (unsigned s = 0; s < i->num_srcs; s++) {
      struct qsc_reg *src = i->srcs[s];
      if (!has_copy(c, src))
         continue;
      shared_iv *iv = iv_of(c, src->def);
      iv->needs_reload = false;
      make_dead(c, iv);
      top_of(iv)->pinned = false;
      iv->pinned = false;
      read_copy(c, src);
   }
   struct qsc_reg *d = i->dsts[0];
   if ((d->flags & QSC_REG_PREDICATE) && (d->flags & QSC_REG_UNIFORM)) {
      d->flags &= ~QSC_REG_UNIFORM;
      return true;
   }
   d->flags &= ~(QSC_REG_SHARED | QSC_REG_UNIFORM);
   shared_iv *div = iv_of(c, d);
   reset(div, d);
   div->copy = d;
   return true;
}

bool is_float(uint32_t t) { return t == QSC_TYPE_F16 || t == QSC_TYPE_F32; }
unsigned type_bits(uint32_t t)
{
   static const unsigned bits[] = {16, 32, 16, 32, 16, 32, 8, 32};
   return t < 8 ? bits[t] : 32;
}
uint32_t full_type(uint32_t t)
{
   static const uint32_t full[] = {QSC_TYPE_F32, QSC_TYPE_F32, QSC_TYPE_U32, QSC_TYPE_U32,
                                   QSC_TYPE_S32, QSC_TYPE_S32, QSC_TYPE_U32, QSC_TYPE_U32};
   return t < 8 ? full[t] : t;
}

/* Whether an instruction must read a moved-out value from a shared register. */
bool wants_reload(shared_ctx *c, struct qsc_instr *i)
{
   if (i->opc == OPC_META_COLLECT || i->opc == OPC_SCAN_MACRO)
      return true;
   const unsigned cat = qsc_opc_cat(i->opc);
   const struct qsc_reg *d = i->num_dsts ? i->dsts[0] : nullptr;
   const bool shared_out = d && ((d->flags & QSC_REG_SHARED) || ((d->flags & QSC_REG_PREDICATE) && (d->flags & QSC_REG_UNIFORM)));
   if (i->opc == OPC_MOV) {
      const uint32_t from = i->cat1.from_type, to = i->cat1.to_type;
      if (!d || !(d->flags & QSC_REG_SHARED))
         return false;
      if (c->quirk && from != to && !is_float(to) && type_bits(to) < type_bits(from))
         return true;
      return is_float(from) || is_float(to) || (from == QSC_TYPE_U8 && full_type(to) == QSC_TYPE_S32);
   }
   if ((cat >= 1 && cat <= 4) || i->opc == OPC_GETFIBERID)
      return shared_out;
   return false;
}

/* A shared source whose value is not live reads the copy or has the value
 * moved back into a shared register (the move is made by the caller). */
void ensure_src_live(shared_ctx *c, struct qsc_instr *i, struct qsc_reg *src)
{
   shared_iv *iv = iv_of(c, src->def);
   if (iv->inserted)
      return;
   if (!iv->copy) {
      fail(c, "a shared value is read where it is not live");
      return;
   }
   if (i->opc == OPC_META_PARALLEL_COPY) {
      c->pcopy_src_value[src] = src->def;
      read_copy(c, src);
      return;
   }
   if (!wants_reload(c, i)) {
      read_copy(c, src);
      return;
   }
   unsigned unit = get_reg(c, iv->reg, true);
   if (unit == NONE) {
      if (try_demote_instruction(c, i))
         return;
      const unsigned size = qsc_reg_size(iv->reg);
      unit = find_best_spill_reg(c, iv->reg, size, (iv->reg->flags & QSC_REG_HALF) ? 1 : 2);
      if (unit == NONE) {
         fail(c, "no shared register can be emptied for a source");
         return;
      }
      free_space(c, unit, size);
   }
   iv->needs_reload = true;
   make_live(c, iv, unit);
   top_of(iv)->pinned = true;
}

void reload_move(shared_ctx *c, shared_iv *iv, struct qsc_insert_cursor at)
{
   (void)c;
   copy_in(at, iv->reg, iv->copy, num_at(iv->start, iv->reg));
   iv->needs_reload = false;
}

/* ------------------------------------------------------------------------ */
/* Instructions                                                             */

void pin_and_ensure(shared_ctx *c, struct qsc_instr *i)
{
   std::vector<unsigned> &at = c->shared_at;
   at.clear();
   for (unsigned s = 0; s < i->num_srcs; s++)
      if (shared_src(i->srcs[s]))
         at.push_back(s);
   c->shared_at_changes = c->src_changes;
   for (unsigned s : at)
      if (iv_of(c, i->srcs[s]->def)->inserted)
         top_of(iv_of(c, i->srcs[s]->def))->pinned = true;
   /* A change asks again; a swap (of the first two sources) makes no new
    * shared source at a place not yet passed. */
   for (unsigned s : at)
      if (c->src_changes == c->shared_at_changes || shared_src(i->srcs[s]))
         ensure_src_live(c, i, i->srcs[s]);
   const bool kept = c->src_changes == c->shared_at_changes;
   for (unsigned k = kept ? (unsigned)at.size() : i->num_srcs; k-- > 0;) {
      struct qsc_reg *src = i->srcs[kept ? at[k] : k];
      if (!kept && !shared_src(src))
         continue;
      shared_iv *iv = iv_of(c, src->def);
      if (!iv->inserted)
         continue;
      set_num(src, num_at(unit_of(iv), src->def));
      shared_iv *t = top_of(iv);
      if ((src->flags & QSC_REG_FIRST_KILL) && childless_top(iv))
         make_dead(c, iv);
      t->pinned = false;
   }
}

/* Right after pin_and_ensure of the same instruction. */
void late_src(shared_ctx *c, struct qsc_reg *src, struct qsc_insert_cursor at)
{
   shared_iv *iv = iv_of(c, src->def);
   if (iv->needs_reload)
      reload_move(c, iv, at);
   if ((src->flags & QSC_REG_KILL) && iv->inserted)
      make_dead(c, iv);
}

void late_srcs(shared_ctx *c, struct qsc_instr *i, struct qsc_insert_cursor at)
{
   if (c->src_changes == c->shared_at_changes) {
      for (unsigned s : c->shared_at)
         late_src(c, i->srcs[s], at);
      return;
   }
   for (unsigned s = 0; s < i->num_srcs; s++)
      if (shared_src(i->srcs[s]))
         late_src(c, i->srcs[s], at);
}

/* Whether an instruction names a shared register at all: the rest of a large
 * program's have nothing for this pass to do. */
bool names_shared(const struct qsc_instr *i)
{
   for (unsigned s = 0; s < i->num_srcs; s++)
      if (i->srcs[s] && (i->srcs[s]->flags & QSC_REG_SHARED))
         return true;
   for (unsigned d = 0; d < i->num_dsts; d++)
      if (i->dsts[d]->flags & QSC_REG_SHARED)
         return true;
   return false;
}

void handle_normal_instr(shared_ctx *c, struct qsc_instr *i)
{
   if (!names_shared(i))
      return;
   pin_and_ensure(c, i);
   struct qsc_instr *tied_copy = nullptr;
   for (unsigned d = 0; d < i->num_dsts && !c->failure; d++) {
      struct qsc_reg *dst = i->dsts[d];
      if (!shared_dst(dst))
         continue;
      shared_iv *iv = iv_of(c, dst);
      make_dead(c, iv);
      reset(iv, dst);
      struct qsc_reg *tied = dst->tied;
      /* a tied source dying here (perhaps already made dead above) hands over its units */
      shared_iv *tiv = tied && shared_src(tied) ? iv_of(c, tied->def) : nullptr;
      const unsigned tied_unit = tiv ? ra_num_to_physreg(tied->num, tied->flags | QSC_REG_SHARED) : 0;
      if (tiv && (tied->flags & QSC_REG_KILL) && (!tiv->inserted || childless_top(tiv))) {
         make_dead(c, tiv);
         if (all_free(c, tied_unit, qsc_reg_size(dst))) {
            set_num(dst, tied->num);
            make_live(c, iv, tied_unit);
            continue;
         }
      }
      unsigned unit = get_reg(c, dst, false);
      if (unit == NONE) {
         if (try_demote_instruction(c, i))
            continue;
         const unsigned size = qsc_reg_size(dst);
         unit = find_best_spill_reg(c, dst, size, (dst->flags & QSC_REG_HALF) ? 1 : 2);
         if (unit == NONE) {
            fail(c, "no shared register can be emptied for a destination");
            return;
         }
         free_space(c, unit, size);
      }
      set_num(dst, num_at(unit, dst));
      if (dst->merge_set && dst->merge_set->preferred_reg != 0xffff &&
          dst->merge_set->preferred_reg + dst->merge_set_offset != unit) {
         dst->merge_set = nullptr;
         dst->merge_set_offset = 0;
         dst->interval_start = c->live->interval_offset;
         dst->interval_end = dst->interval_start + qsc_reg_size(dst);
         c->live->interval_offset += qsc_reg_size(dst);
      }
      ra_update_affinity(file_limit(dst), dst, unit);
      make_live(c, iv, unit);
      if (tied && shared_src(tied)) {
         /* the tied source's value lives on: the destination starts as a copy */
         tied_copy = qsc_instr_create_at(qsc_before_instr(i), OPC_META_PARALLEL_COPY, 1, 1);
         c->pcopies.push_back(tied_copy); /* right before i, after those recorded */
         const unsigned f = QSC_REG_SHARED | (dst->flags & QSC_REG_HALF);
         qsc_dst_create(tied_copy, dst->num, f)->wrmask = dst->wrmask;
         qsc_src_create(tied_copy, tied->num, f)->wrmask = dst->wrmask;
         set_num(tied, dst->num);
      }
   }
   if (c->failure)
      return;
   late_srcs(c, i, qsc_before_instr(tied_copy ? tied_copy : i));
}

void handle_phi(shared_ctx *c, struct qsc_instr *phi)
{
   struct qsc_reg *dst = phi->dsts[0];
   if (!shared_dst(dst))
      return;
   shared_iv *iv = iv_of(c, dst);
   reset(iv, dst);
   const unsigned unit = get_reg(c, dst, false);
   if (unit != NONE) {
      set_num(dst, num_at(unit, dst));
      make_live(c, iv, unit);
      for (unsigned s = 0; s < phi->num_srcs; s++) {
         struct qsc_reg *src = phi->srcs[s];
         if (src && src->def) {
            set_num(src, dst->num);
            set_num(src->def, dst->num);
         }
      }
      return;
   }
   dst->flags &= ~QSC_REG_SHARED;
   iv->copy = dst;
   for (unsigned s = 0; s < phi->num_srcs; s++) {
      struct qsc_reg *src = phi->srcs[s];
      if (!src)
         continue;
      src->flags &= ~QSC_REG_SHARED;
      if (src->def)
         src->def->flags &= ~QSC_REG_SHARED;
   }
}

/* Its destinations already carry the registers of the phis they feed (or
 * lost the shared flag with a demoted phi). */
void handle_pcopy(shared_ctx *c, struct qsc_instr *pc)
{
   c->pcopies.push_back(pc);
   pin_and_ensure(c, pc);
   late_srcs(c, pc, qsc_before_instr(pc));
}

void handle_split(shared_ctx *c, struct qsc_instr *sp)
{
   struct qsc_reg *dst = sp->dsts[0], *src = sp->srcs[0];
   if (!shared_dst(dst))
      return;
   if (!shared_src(src) || !dst->merge_set || dst->merge_set != src->def->merge_set) {
      handle_normal_instr(c, sp);
      return;
   }
   shared_iv *iv = iv_of(c, dst), *siv = iv_of(c, src->def);
   make_dead(c, iv);
   reset(iv, dst);
   if (siv->copy) {
      struct qsc_instr *n = qsc_instr_create_at(qsc_after_instr(sp), OPC_META_SPLIT, 1, 1);
      c->made_parts = true;
      n->split.off = sp->split.off;
      struct qsc_reg *s = qsc_src_create(n, QSC_REGID_INVALID, QSC_REG_SSA | (siv->copy->flags & QSC_REG_HALF));
      s->def = siv->copy;
      s->wrmask = siv->copy->wrmask;
      iv->copy = new_dst(n, QSC_REG_SSA | (dst->flags & QSC_REG_HALF), 1);
      iv->home = 0;
      qsc_list_del(&sp->node);
      return;
   }
   if (!siv->inserted) {
      fail(c, "a shared value is split where it is not live");
      return;
   }
   const unsigned start = dst->merge_set_offset + unit_of(siv) - src->def->merge_set_offset;
   make_live(c, iv, start);
   set_num(src, num_at(unit_of(siv), src->def));
   set_num(dst, num_at(start, dst));
   if (src->flags & QSC_REG_KILL)
      make_dead(c, siv);
}

void record_pred_live_out(shared_iv *iv, uint32_t names, std::vector<uint32_t> &out)
{
   if (iv->reg->name < names)
      out.push_back(iv->reg->name);
   for (auto &kv : iv->children)
      record_pred_live_out(as_iv(kv.second), names, out);
}

void ra_shared_handle_block(shared_ctx *c, struct qsc_block *b)
{
   c->free = ~UINT64_C(0);
   c->intervals.clear();
   c->placement.clear();
   c->placement_max_len = 0;
   /* Only a value made live has interval state to clear. */
   for (uint32_t n : c->touched) {
      if (n >= c->is_shared_name.size() || !c->is_shared_name[n])
         continue;
      shared_iv &iv = c->ivs[n];
      iv.parent = nullptr;
      iv.children.clear();
      iv.inserted = false;
      iv.pinned = iv.needs_reload = false;
   }
   c->touched.clear();
   const uint32_t names = c->live->definitions_count;
   const uint32_t *live_in = c->live->live_in[b->index];
   const auto enter = [&](uint32_t n) {
      shared_iv *iv = &c->ivs[n];
      struct qsc_reg *r = c->live->definitions[n];
      if ((r->flags & QSC_REG_SHARED) && !iv->copy && iv->reg == r)
         make_live(c, iv, iv->start);
   };
   if (c->scan_live_in) {
      qsc_live_in_foreach(c->live, b->index, [&](uint32_t n) {
         if (c->is_shared_name[n])
            enter(n);
      });
   } else {
      for (uint32_t w : c->shared_words)
         for (uint32_t bits = live_in[w] & c->shared_mask[w]; bits; bits &= bits - 1)
            enter(w * 32 + (uint32_t)__builtin_ctz(bits));
   }
   if (b->preds_count > 1) {
      for (unsigned k = 0; k < b->preds_count; k++) {
         block_info &pi = c->blocks[b->preds[k]->index];
         if (pi.visited)
            continue;
         pi.live_out.clear();
         for (auto &kv : c->intervals)
            record_pred_live_out(as_iv(kv.second), names, pi.live_out);
         std::sort(pi.live_out.begin(), pi.live_out.end());
         pi.live_out.erase(std::unique(pi.live_out.begin(), pi.live_out.end()), pi.live_out.end());
      }
   }
   for (struct qsc_list *n = b->instr_list.next, *next; n != &b->instr_list && !c->failure; n = next) {
      struct qsc_instr *i = qsc_container_of(n, struct qsc_instr, node);
      next = n->next;
      if (i->opc == OPC_META_PHI)
         handle_phi(c, i);
      else if (i->opc == OPC_META_PARALLEL_COPY)
         handle_pcopy(c, i);
      else if (i->opc == OPC_META_SPLIT)
         handle_split(c, i);
      else
         handle_normal_instr(c, i);
   }
   struct qsc_block *succ = b->succs[0];
   block_info &bi = c->blocks[b->index];
   if (!c->failure && succ && c->blocks[succ->index].visited && !bi.live_out.empty()) {
      for (uint32_t n : bi.live_out) {
         if (!c->is_shared_name[n])
            continue;
         shared_iv *iv = &c->ivs[n];
         if (!iv->copy || (iv->inserted && unit_of(iv) == iv->home))
            continue;
         if (iv->inserted && iv->parent)
            continue; /* moves with its parent */
         const unsigned size = iv->end - iv->start;
         iv->start = iv->home;
         iv->end = (uint16_t)(iv->home + size);
         copy_in(qsc_before_terminator(b), iv->reg, iv->copy, num_at(iv->home, iv->reg));
      }
   }
}

/* ------------------------------------------------------------------------ */
/* After all blocks                                                         */

void remove_entry(struct qsc_instr *pc, unsigned k)
{
   pc->num_dsts--;
   pc->num_srcs--;
   pc->dsts[k] = pc->dsts[pc->num_dsts];
   pc->srcs[k] = pc->srcs[pc->num_srcs];
}

/* The phi source of a successor that reads a copy's destination. */
struct qsc_reg *phi_src_reading(struct qsc_block *b, const struct qsc_reg *dst)
{
   for (struct qsc_block *succ : b->succs) {
      if (!succ)
         continue;
      qsc_foreach_instr (phi, &succ->instr_list) {
         if (phi->opc != OPC_META_PHI)
            break;
         for (unsigned s = 0; s < phi->num_srcs; s++)
            if (phi->srcs[s] && phi->srcs[s]->def == dst)
               return phi->srcs[s];
      }
   }
   return nullptr;
}

void fix_up_copy(shared_ctx *c, struct qsc_instr *pc)
{
   struct qsc_block *b = pc->block;
   for (unsigned k = 0; k < pc->num_dsts;) {
      struct qsc_reg *dst = pc->dsts[k], *src = pc->srcs[k];
      const bool src_shared = (src->flags & QSC_REG_SHARED) && !(src->flags & (QSC_REG_IMMED | QSC_REG_CONST));
      if (src_shared && !(dst->flags & QSC_REG_SHARED)) {
         struct qsc_reg *v = copy_out(qsc_before_instr(pc), dst, src->num, dst->wrmask);
         v->flags |= dst->flags & QSC_REG_ARRAY;
         src->flags = QSC_REG_SSA | (dst->flags & (QSC_REG_HALF | QSC_REG_ARRAY));
         src->def = v;
         src->num = QSC_REGID_INVALID;
      } else if ((dst->flags & QSC_REG_SHARED) && (src->flags & QSC_REG_SSA) && src->def &&
                 !(src->flags & QSC_REG_SHARED)) {
         copy_in(qsc_after_instr(pc), dst, src->def, dst->num);
         if (struct qsc_reg *ps = phi_src_reading(b, dst)) {
            auto it = c->pcopy_src_value.find(src);
            if (it != c->pcopy_src_value.end())
               ps->def = it->second;
         }
         remove_entry(pc, k);
         continue;
      }
      k++;
   }
   std::vector<unsigned> normal;
   for (unsigned k = 0; k < pc->num_dsts; k++)
      if (!(pc->dsts[k]->flags & QSC_REG_SHARED))
         normal.push_back(k);
   if (normal.empty() || normal.size() == pc->num_dsts) {
      if (!pc->num_dsts)
         qsc_list_del(&pc->node);
      return;
   }
   struct qsc_instr *n =
      qsc_instr_create_at(qsc_before_terminator(b), OPC_META_PARALLEL_COPY, (unsigned)normal.size(), (unsigned)normal.size());
   for (unsigned k : normal) {
      n->dsts[n->num_dsts++] = pc->dsts[k];
      pc->dsts[k]->instr = n;
      n->srcs[n->num_srcs++] = pc->srcs[k];
   }
   for (unsigned j = (unsigned)normal.size(); j-- > 0;)
      remove_entry(pc, normal[j]);
   if (!pc->num_dsts)
      qsc_list_del(&pc->node);
}

} // namespace

bool qsc_ra_shared(struct qsc_shader_variant *v, struct qsc_liveness **live)
{
   struct qsc_ir *ir = v->backend_ir;
   const uint32_t serial = ir->serial_counter;
   shared_ctx c;
   c.interval_add = ra_shared_on_add;
   c.interval_delete = ra_shared_on_delete;
   c.interval_readd = ra_shared_on_readd;
   c.v = v;
   c.ir = ir;
   c.live = *live;
   if (const struct zp_dev_info *info = v->compiler->device_info) {
      c.quirk = info->has_salu_int_narrowing_quirk;
      c.scalar_preds = info->has_scalar_predicates;
   }
   c.ivs.resize(c.live->definitions_count);
   c.shared_mask.assign((c.live->definitions_count + 31) / 32, 0);
   c.is_shared_name.assign(c.live->definitions_count, false);
   for (uint32_t n = 1; n < c.live->definitions_count; n++) {
      reset(&c.ivs[n], c.live->definitions[n]);
      if (c.live->definitions[n]->flags & QSC_REG_SHARED) {
         c.shared_names.push_back(n);
         c.is_shared_name[n] = true;
         if (!c.shared_mask[n / 32])
            c.shared_words.push_back(n / 32);
         c.shared_mask[n / 32] |= 1u << (n % 32);
      }
   }
   c.scan_live_in = c.shared_words.size() * 4 > c.shared_mask.size();
   unsigned nblocks = 0;
   qsc_foreach_block (b, &ir->blocks)
      b->index = nblocks++;
   c.blocks.resize(nblocks);

   qsc_foreach_block (b, &ir->blocks) {
      ra_shared_handle_block(&c, b);
      c.blocks[b->index].visited = true;
      if (c.failure) {
         qsc_variant_refuse(v, nullptr, "%s", c.failure);
         return false;
      }
   }
   /* The copies a fix-up splits off hold only normal entries, which a
    * fix-up leaves as they are. */
   for (struct qsc_instr *pc : c.pcopies)
      fix_up_copy(&c, pc);
   const uint32_t offset = c.live->interval_offset;
   void *mem = ralloc_parent(*live);
   /* The splits and collects made coalesce under the new liveness before
    * the new destinations are indexed. The old one's sets are taken over. */
   struct qsc_liveness *old = *live;
   *live = qsc_calc_liveness_unshared(mem, ir, offset, !c.made_parts, old);
   ralloc_free(old);
   if (c.made_parts) {
      qsc_foreach_block (b, &ir->blocks)
         qsc_foreach_instr (i, &b->instr_list)
            if (i->serial > serial && (i->opc == OPC_META_SPLIT || i->opc == OPC_META_COLLECT))
               qsc_aggressive_coalesce(*live, i);
      qsc_update_merge_sets_index(*live, ir);
   }
   return true;
}
