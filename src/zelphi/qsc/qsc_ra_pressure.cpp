/*
 * Register pressure: the largest amount of each register file that is live
 * at any point, counted in half-register units over the same nested-interval
 * tree the allocator uses, so a value inside a live larger value of its merge
 * set is not counted twice.
 */
#include <algorithm>
#include <vector>

#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_ra.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

struct pressure_ctx : qsc_reg_ctx {
   std::vector<qsc_reg_interval> records;
   /* the records inserted since the block began: only they need resetting */
   std::vector<qsc_reg_interval *> touched;
   /* By name: the values whose interval meets no other's, which the tree
    * would keep at its top level, childless and apart from every other
    * entry; they are counted without it. */
   std::vector<uint8_t> lone;
   /* handle_instr's lists, kept for their room */
   std::vector<qsc_reg *> dsts;
   std::vector<qsc_reg_interval *> ends;
   qsc_ra_pressure cur = {}, max = {};
   /* Whether a count went up since the last raise: only then can the largest
    * amounts change. */
   bool grew = false;
   bool merged = false;
   /* A lone value found live at its own definition, which the tree answers
    * in its own way: the count is then taken again with the tree alone. */
   bool redo = false;
};

pressure_ctx *ctx_of(qsc_reg_ctx *t) { return static_cast<pressure_ctx *>(t); }

void count(pressure_ctx *c, const qsc_reg *reg, int sign)
{
   qsc_ra_pressure_count(&c->cur, reg, sign, c->merged);
   c->grew |= sign > 0;
}

void on_add(qsc_reg_ctx *t, qsc_reg_interval *i) { count(ctx_of(t), i->reg, 1); }
void on_delete(qsc_reg_ctx *t, qsc_reg_interval *i) { count(ctx_of(t), i->reg, -1); }
void on_readd(qsc_reg_ctx *t, qsc_reg_interval *, qsc_reg_interval *child) { count(ctx_of(t), child->reg, 1); }

void raise(pressure_ctx *c)
{
   if (!c->grew)
      return;
   c->grew = false;
   c->max.full = std::max(c->max.full, c->cur.full);
   c->max.half = std::max(c->max.half, c->cur.half);
   c->max.shared = std::max(c->max.shared, c->cur.shared);
   c->max.shared_half = std::max(c->max.shared_half, c->cur.shared_half);
}

qsc_reg_interval *record(pressure_ctx *c, const qsc_reg *reg) { return &c->records[reg->name]; }

void fresh(qsc_reg_interval *r)
{
   r->parent = nullptr;
   r->children.clear();
   r->inserted = false;
}

bool is_lone(const pressure_ctx *c, const qsc_reg_interval *r) { return c->lone[(size_t)(r - c->records.data())]; }

void make_live(pressure_ctx *c, qsc_reg_interval *r)
{
   if (r->inserted)
      return;
   c->touched.push_back(r);
   if (is_lone(c, r)) {
      r->inserted = true;
      count(c, r->reg, 1);
   } else {
      qsc_reg_interval_insert(c, r);
   }
}

void make_dead(pressure_ctx *c, qsc_reg_interval *r)
{
   if (!r->inserted)
      return;
   if (is_lone(c, r)) {
      r->inserted = false;
      count(c, r->reg, -1);
   } else {
      qsc_reg_interval_remove(c, r);
   }
}


unsigned reg_num(const qsc_reg *r) { return (r->flags & QSC_REG_ARRAY) ? r->array.base : r->num; }

/* A pre-coloured input keeps room for every unit below its end: holes between
 * inputs cannot be handed to other values. */
void insert_dst(pressure_ctx *c, qsc_reg *dst)
{
   qsc_reg_interval *r = record(c, dst);
   if (r->inserted)
      return;
   make_live(c, r);
   if (dst->instr->opc != OPC_META_INPUT || reg_num(dst) == QSC_REGID_INVALID)
      return;
   const bool half = dst->flags & QSC_REG_HALF;
   const unsigned base = (dst->flags & QSC_REG_SHARED) ? QSC_REGID_SHARED_FIRST : 0;
   const unsigned reg = reg_num(dst);
   const unsigned end = (reg >= base ? reg - base : 0) + qsc_reg_elems(dst);
   const unsigned units = end * (half ? 1 : 2);
   if (dst->flags & QSC_REG_SHARED) {
      c->max.shared = std::max(c->max.shared, units);
      if (half)
         c->max.shared_half = std::max(c->max.shared_half, units);
   } else if (half) {
      c->max.half = std::max(c->max.half, units);
   } else {
      c->max.full = std::max(c->max.full, units);
   }
}

/* The killed test of the allocator: a last read of a value that occupies its
 * own top-level interval. */
bool src_killed_here(pressure_ctx *c, const qsc_reg *src)
{
   if (!ra_counted_src(src) || !(src->flags & QSC_REG_FIRST_KILL))
      return false;
   const qsc_reg_interval *r = record(c, src->def);
   return r->inserted && !r->parent && r->children.empty();
}

void handle_instr(pressure_ctx *c, qsc_instr *i)
{
   /* The destinations that count and the values a source may end, gathered
    * once: the steps below walk only them. */
   std::vector<qsc_reg *> &dsts = c->dsts;
   std::vector<qsc_reg_interval *> &ends = c->ends;
   dsts.clear();
   ends.clear();
   for (unsigned d = 0; d < i->num_dsts; d++) {
      qsc_reg *dst = i->dsts[d];
      if (!ra_reg_is_dst(dst))
         continue;
      if (!dst->name)
         return; /* made by the spiller */
      dsts.push_back(dst);
   }
   for (unsigned s = 0; s < i->num_srcs; s++) {
      const qsc_reg *src = i->srcs[s];
      if (src && (src->flags & QSC_REG_FIRST_KILL) && ra_counted_src(src))
         ends.push_back(record(c, src->def));
   }
   bool early = false;
   for (qsc_reg *dst : dsts) {
      qsc_reg_interval *r = record(c, dst);
      c->redo |= r->inserted && is_lone(c, r);
      fresh(r);
      early |= dst->tied || (dst->flags & QSC_REG_EARLY_CLOBBER);
   }

   if (early)
      for (qsc_reg *dst : dsts)
         if ((dst->tied && !src_killed_here(c, dst->tied)) || (dst->flags & QSC_REG_EARLY_CLOBBER))
            insert_dst(c, dst);
   raise(c);

   for (qsc_reg_interval *r : ends)
      if (r->inserted && !r->parent && r->children.empty())
         make_dead(c, r);
   for (qsc_reg *dst : dsts)
      insert_dst(c, dst);
   raise(c);

   for (qsc_reg_interval *r : ends)
      make_dead(c, r);
   for (qsc_reg *dst : dsts)
      if (dst->flags & QSC_REG_UNUSED)
         make_dead(c, record(c, dst));
}

/* The tree left by the block before keeps the values live into this one:
 * the tree of a set of values does not depend on the order they went in,
 * but for values of the same interval, and these all have a parent or a
 * child whatever the order, so the killed test answers alike. Nor does the
 * count, the sum of the top-level values, which the removals only lower. */
void ra_pressure_handle_block(pressure_ctx *c, qsc_liveness *live, qsc_block *b)
{
   const uint32_t *in = live->live_in[b->index];
   for (qsc_reg_interval *r : c->touched)
      if (r->inserted && !qsc_live_test(in, (uint32_t)(r - c->records.data())))
         make_dead(c, r);
   size_t kept = 0;
   for (qsc_reg_interval *r : c->touched) {
      if (r->inserted)
         c->touched[kept++] = r;
      else
         fresh(r);
   }
   c->touched.resize(kept);
   qsc_live_in_foreach(live, b->index, [&](unsigned n) { make_live(c, &c->records[n]); });
   /* The live-in values counted anew would have raised the largest amounts;
    * every value in the count is in touched. */
   c->grew |= !c->touched.empty();

   qsc_foreach_instr (i, &b->instr_list) {
      if (!ra_is_leading(i))
         break;
      if (i->num_dsts && (i->dsts[0]->flags & QSC_REG_SSA) && ra_reg_is_dst(i->dsts[0]) && i->dsts[0]->name)
         insert_dst(c, i->dsts[0]);
   }
   raise(c);

   qsc_foreach_instr (i, &b->instr_list) {
      if (!ra_is_leading(i)) {
         handle_instr(c, i);
         continue;
      }
      if (i->opc == OPC_META_TEX_PREFETCH)
         for (unsigned s = 0; s < i->num_srcs; s++)
            if (ra_counted_src(i->srcs[s]) && (i->srcs[s]->flags & QSC_REG_FIRST_KILL))
               make_dead(c, record(c, i->srcs[s]->def));
      for (unsigned d = 0; d < i->num_dsts; d++)
         if (ra_reg_is_dst(i->dsts[d]) && i->dsts[d]->name && (i->dsts[d]->flags & QSC_REG_UNUSED))
            make_dead(c, record(c, i->dsts[d]));
   }
}

/* The lone values, by a table of each unit's owner: the one value whose
 * interval covers it, or none, or many. An empty interval sits at its start,
 * where the tree may nest it inside another. */
void find_lone(pressure_ctx *c, const qsc_liveness *live)
{
   const unsigned n = live->definitions_count;
   c->lone.assign(n, 0);
   uint64_t top = 0, units = 0;
   for (unsigned k = 1; k < n; k++) {
      const qsc_reg *r = live->definitions[k];
      top = std::max<uint64_t>(top, std::max(r->interval_start, r->interval_end) + UINT64_C(1));
      if (r->interval_end > r->interval_start)
         units += r->interval_end - r->interval_start;
   }
   /* Far-apart intervals are not worth a table of their span, nor are
    * intervals that mostly share units (merged and spilled values): few of
    * them would be lone. */
   if (top > 64ull * n + 4096u || units > top + top / 4)
      return;
   constexpr uint32_t kMany = ~0u;
   std::vector<uint32_t> owner(top, 0);
   for (unsigned k = 1; k < n; k++) {
      const qsc_reg *r = live->definitions[k];
      const uint32_t s = r->interval_start, e = r->interval_end;
      if (e <= s) {
         owner[s] = kMany;
         continue;
      }
      for (uint32_t u = s; u < e; u++)
         owner[u] = owner[u] ? kMany : k;
   }
   for (unsigned k = 1; k < n; k++) {
      const qsc_reg *r = live->definitions[k];
      const uint32_t s = r->interval_start, e = r->interval_end;
      bool alone = s < e;
      for (uint32_t u = s; alone && u < e; u++)
         alone = owner[u] == k;
      c->lone[k] = alone;
   }
}

} // namespace

void qsc_ra_pressure_count(struct qsc_ra_pressure *p, const struct qsc_reg *reg, int sign, bool merged)
{
   const unsigned size = qsc_reg_size(reg);
   const bool half = reg->flags & QSC_REG_HALF;
   if (reg->flags & QSC_REG_SHARED) {
      p->shared += sign * size;
      if (half)
         p->shared_half += sign * size;
      return;
   }
   if (half)
      p->half += sign * size;
   if (merged || !half)
      p->full += sign * size;
}

static bool calc_pressure(struct qsc_shader_variant *v, struct qsc_liveness *live, bool lone,
                          struct qsc_ra_pressure *out)
{
   pressure_ctx c;
   c.interval_add = on_add;
   c.interval_delete = on_delete;
   c.interval_readd = on_readd;
   c.merged = v->compiler->shared_half_full_regs;
   c.records.resize(live->definitions_count);
   for (unsigned n = 1; n < live->definitions_count; n++)
      c.records[n].reg = live->definitions[n];
   if (lone)
      find_lone(&c, live);
   else
      c.lone.assign(live->definitions_count, 0);
   qsc_foreach_block (b, &v->backend_ir->blocks)
      ra_pressure_handle_block(&c, live, b);
   *out = c.max;
   return !c.redo;
}

void qsc_calc_pressure(struct qsc_shader_variant *v, struct qsc_liveness *live, struct qsc_ra_pressure *out)
{
   if (!calc_pressure(v, live, true, out))
      calc_pressure(v, live, false, out);
}
