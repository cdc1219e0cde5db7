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
   qsc_ra_pressure cur = {}, max = {};
   /* Whether a count went up since the last raise: only then can the largest
    * amounts change. */
   bool grew = false;
   bool merged = false;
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

void make_live(pressure_ctx *c, qsc_reg_interval *r)
{
   if (!r->inserted) {
      c->touched.push_back(r);
      qsc_reg_interval_insert(c, r);
   }
}

void make_dead(pressure_ctx *c, qsc_reg_interval *r)
{
   if (r->inserted)
      qsc_reg_interval_remove(c, r);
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
   /* The destinations that count, asked once: a bit each for the first 64. */
   uint64_t counted = 0;
   for (unsigned d = 0; d < i->num_dsts; d++) {
      if (!ra_reg_is_dst(i->dsts[d]))
         continue;
      if (!i->dsts[d]->name)
         return; /* made by the spiller */
      if (d < 64)
         counted |= UINT64_C(1) << d;
   }
   const auto counts = [&](unsigned d) { return d < 64 ? ((counted >> d) & 1) != 0 : ra_reg_is_dst(i->dsts[d]); };
   for (unsigned d = 0; d < i->num_dsts; d++)
      if (counts(d))
         fresh(record(c, i->dsts[d]));

   for (unsigned d = 0; d < i->num_dsts; d++) {
      qsc_reg *dst = i->dsts[d];
      if (!counts(d))
         continue;
      if ((dst->tied && !src_killed_here(c, dst->tied)) || (dst->flags & QSC_REG_EARLY_CLOBBER))
         insert_dst(c, dst);
   }
   raise(c);

   for (unsigned s = 0; s < i->num_srcs; s++) {
      const qsc_reg *src = i->srcs[s];
      if (src_killed_here(c, src))
         make_dead(c, record(c, src->def));
   }
   for (unsigned d = 0; d < i->num_dsts; d++)
      if (counts(d))
         insert_dst(c, i->dsts[d]);
   raise(c);

   for (unsigned s = 0; s < i->num_srcs; s++) {
      const qsc_reg *src = i->srcs[s];
      if (ra_counted_src(src) && (src->flags & QSC_REG_FIRST_KILL))
         make_dead(c, record(c, src->def));
   }
   for (unsigned d = 0; d < i->num_dsts; d++) {
      qsc_reg *dst = i->dsts[d];
      if (counts(d) && (dst->flags & QSC_REG_UNUSED))
         make_dead(c, record(c, dst));
   }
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
         qsc_reg_interval_remove(c, r);
   size_t kept = 0;
   for (qsc_reg_interval *r : c->touched) {
      if (r->inserted)
         c->touched[kept++] = r;
      else
         fresh(r);
   }
   c->touched.resize(kept);
   qsc_live_in_foreach(live, b->index, [&](unsigned n) { make_live(c, &c->records[n]); });
   /* The live-in values counted anew would have raised the largest amounts. */
   c->grew |= !c->intervals.empty();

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

void qsc_calc_pressure(struct qsc_shader_variant *v, struct qsc_liveness *live, struct qsc_ra_pressure *out)
{
   pressure_ctx c;
   c.interval_add = on_add;
   c.interval_delete = on_delete;
   c.interval_readd = on_readd;
   c.merged = v->compiler->shared_half_full_regs;
   c.records.resize(live->definitions_count);
   for (unsigned n = 1; n < live->definitions_count; n++)
      c.records[n].reg = live->definitions[n];
   qsc_foreach_block (b, &v->backend_ir->blocks)
      ra_pressure_handle_block(&c, live, b);
   *out = c.max;
}
