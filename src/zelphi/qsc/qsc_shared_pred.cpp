/*
 * Shared-register phis at blocks the hardware enters along extra edges,
 * predicate sources reading the comparison that computed them, and shared
 * values moved to ordinary registers written there directly.
 */
#include "util/hash_table.h"
#include "util/ralloc.h"
#include "util/set.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_passes.h"

namespace {

void add_use(struct qsc_instr *def, struct qsc_instr *user, struct qsc_use_set_pool *sets)
{
   if (!def->uses)
      def->uses = qsc_use_set_pool_get(sets);
   _zuna_set_add(def->uses, user);
}

struct qsc_instr *move(struct qsc_insert_cursor at, bool half, struct qsc_use_set_pool *sets)
{
   struct qsc_instr *m = qsc_instr_create_at(at, OPC_MOV, 1, 1);
   m->cat1.from_type = m->cat1.to_type = half ? QSC_TYPE_U16 : QSC_TYPE_U32;
   m->uses = qsc_use_set_pool_get(sets);
   return m;
}

/* Every source of the phi's sources leaves the shared file through a move
 * at the end of its predecessor. */
void phi_sources_out_of_shared(struct qsc_instr *phi, struct qsc_use_set_pool *sets)
{
   struct qsc_block *block = phi->block;
   for (unsigned i = 0; i < phi->num_srcs && i < block->preds_count; i++) {
      struct qsc_reg *src = phi->srcs[i];
      if (src->def) {
         const bool half = src->flags & QSC_REG_HALF;
         struct qsc_instr *m = move(qsc_before_terminator(block->preds[i]), half, sets);
         struct qsc_reg *d = qsc_dst_create(m, QSC_REGID_INVALID, QSC_REG_SSA | (half ? unsigned(QSC_REG_HALF) : 0u));
         d->instr = m;
         struct qsc_reg *s = qsc_src_create(m, QSC_REGID_INVALID, QSC_REG_SSA | QSC_REG_SHARED | (half ? unsigned(QSC_REG_HALF) : 0u));
         s->def = src->def;
         struct qsc_instr *old = src->def->instr;
         if (old && old->uses) {
            _zuna_set_remove_key(old->uses, phi);
            _zuna_set_add(old->uses, m);
         }
         add_use(m, phi, sets);
         src->def = d;
      }
      src->flags &= ~QSC_REG_SHARED;
   }
}

/* After the block's phis (at its end when it holds only phis). */
struct qsc_insert_cursor shared_pred_after_phis(struct qsc_block *block)
{
   struct qsc_instr *last = qsc_block_get_last_phi(block);
   return last ? qsc_after_instr(last) : qsc_before_block(block);
}

/* A move giving users of `value` a shared copy of it. */
struct qsc_instr *shared_copy(struct qsc_insert_cursor at, struct qsc_reg *value, bool half,
                              struct qsc_use_set_pool *sets)
{
   struct qsc_instr *m = move(at, half, sets);
   struct qsc_reg *d = qsc_dst_create(m, QSC_REGID_INVALID, QSC_REG_SSA | QSC_REG_SHARED | (half ? unsigned(QSC_REG_HALF) : 0u));
   d->instr = m;
   unsigned flags = QSC_REG_SSA | (value->flags & (QSC_REG_HALF | QSC_REG_ARRAY));
   struct qsc_reg *s = qsc_src_create(m, QSC_REGID_INVALID, flags);
   s->def = value;
   if (value->flags & QSC_REG_ARRAY) {
      s->array = value->array;
      s->size = value->size;
   }
   return m;
}

void redirect_uses(struct qsc_instr *def, struct qsc_reg *from, struct qsc_instr *to, struct qsc_instr *except)
{
   if (!def->uses)
      return;
   set_foreach(def->uses, e) {
      struct qsc_instr *u = static_cast<struct qsc_instr *>(const_cast<void *>(e->key));
      if (u == except || u == to)
         continue;
      for (unsigned s = 0; s < u->num_srcs; s++)
         if (u->srcs[s] && u->srcs[s]->def == from)
            u->srcs[s]->def = to->dsts[0];
      _zuna_set_add(to->uses, u);
   }
}

unsigned logical_succ_count(const struct qsc_block *b) { return (b->succs[0] != nullptr) + (b->succs[1] != nullptr); }

bool needs_lowering(const struct qsc_block *b)
{
   if (b->physical_preds_count != b->preds_count)
      return true;
   for (uint32_t p = 0; p < b->preds_count; p++)
      if (b->preds[p]->physical_succs_count > logical_succ_count(b->preds[p]))
         return true;
   return false;
}

bool is_cmps_ne_zero(const struct qsc_instr *i)
{
   return i && i->opc == OPC_CMPS_S && i->cat2.cond == QSC_COND_NE && i->num_srcs >= 2 &&
          (i->srcs[0]->flags & QSC_REG_SSA) && (i->srcs[1]->flags & QSC_REG_IMMED) && i->srcs[1]->iim_val == 0;
}

bool const_or_shared(const struct qsc_reg *r) { return r->flags & (QSC_REG_CONST | QSC_REG_SHARED); }

/* Would need the scalar unit, which cannot write predicates everywhere. */
bool needs_scalar_unit(const struct qsc_instr *i)
{
   if (!i->num_srcs || !const_or_shared(i->srcs[0]))
      return false;
   return i->num_srcs == 1 || const_or_shared(i->srcs[1]);
}

} // namespace

bool qsc_lower_shared_phis(struct qsc_ir *ir)
{
   void *ctx = nullptr;
   struct qsc_use_set_pool sets = {};
   bool progress = false;
   qsc_foreach_block (b, &ir->blocks) {
      if (!needs_lowering(b))
         continue;
      qsc_foreach_instr_safe (phi, &b->instr_list) {
         if (phi->opc != OPC_META_PHI)
            break;
         struct qsc_reg *dst = phi->dsts[0];
         if (!(dst->flags & QSC_REG_SHARED))
            continue;
         /* Most shaders have no such phi: the uses are found for the first. */
         if (!ctx) {
            ctx = ralloc_context(nullptr);
            sets.mem_ctx = ctx;
            qsc_find_ssa_uses(ir, ctx, false);
         }
         phi_sources_out_of_shared(phi, &sets);
         dst->flags &= ~QSC_REG_SHARED;
         struct qsc_instr *m = shared_copy(shared_pred_after_phis(b), dst, dst->flags & QSC_REG_HALF, &sets);
         redirect_uses(phi, dst, m, m);
         if (phi->uses)
            _zuna_set_clear(phi->uses, nullptr);
         add_use(phi, m, &sets);
         progress = true;
      }
   }
   /* the uses were found only for a phi lowered */
   if (ctx)
      qsc_clear_uses(ir);
   ralloc_free(ctx);
   return progress;
}

bool qsc_opt_predicates(struct qsc_ir *ir)
{
   const struct qsc_compiler *c = ir->compiler;
   const bool scalar_predicates = c && c->device_info && c->device_info->has_scalar_predicates;
   const bool bitwise_predicates = c && c->gen6_predicates;
   void *ctx = ralloc_context(nullptr);
   struct hash_table *clones = _zuna_pointer_hash_table_create(ctx);
   bool progress = false;
   qsc_foreach_block (b, &ir->blocks) {
      qsc_foreach_instr (i, &b->instr_list) {
         for (unsigned s = 0; s < i->num_srcs; s++) {
            struct qsc_reg *src = i->srcs[s];
            if (!src || !(src->flags & QSC_REG_PREDICATE) || !src->def)
               continue;
            struct qsc_reg *d = src->def;
            if (!is_cmps_ne_zero(d->instr))
               continue;
            struct qsc_reg *start = d;
            struct qsc_reg *x = d->instr->srcs[0]->def;
            while (x && x->instr) {
               const struct qsc_instr *p = x->instr;
               const bool scalar_ok = scalar_predicates || !needs_scalar_unit(p);
               if (p->opc == OPC_CMPS_F || p->opc == OPC_CMPS_U || p->opc == OPC_CMPS_S) {
                  if (!scalar_ok)
                     break;
                  d = x;
                  if (is_cmps_ne_zero(p)) {
                     x = p->srcs[0]->def;
                     continue;
                  }
                  break;
               }
               if ((p->opc == OPC_AND_B || p->opc == OPC_OR_B || p->opc == OPC_NOT_B || p->opc == OPC_XOR_B ||
                    p->opc == OPC_GETBIT_B) &&
                   bitwise_predicates && scalar_ok)
                  d = x;
               break;
            }
            if (d == start)
               continue;
            struct qsc_instr *p = d->instr;
            struct hash_table_entry *e = _zuna_hash_table_search(clones, p);
            struct qsc_instr *clone;
            if (e) {
               clone = static_cast<struct qsc_instr *>(e->data);
            } else {
               clone = qsc_instr_clone(p);
               qsc_list_del(&clone->node);
               qsc_list_add_after(&clone->node, &p->node);
               clone->block = p->block;
               struct qsc_reg *cd = clone->dsts[0];
               const bool was_shared = cd->flags & QSC_REG_SHARED;
               cd->flags &= ~(QSC_REG_HALF | QSC_REG_SHARED);
               cd->flags |= QSC_REG_PREDICATE;
               if (scalar_predicates && qsc_opc_cat(p->opc) == 2 && was_shared)
                  cd->flags |= QSC_REG_UNIFORM;
               _zuna_hash_table_insert(clones, p, clone);
            }
            src->def = clone->dsts[0];
            progress = true;
         }
      }
   }
   ralloc_free(ctx);
   return progress;
}

namespace {

/* Output conversions with an unsigned 32-bit base type can be folded. */
bool folds_u32_conversion(const struct qsc_instr *s)
{
   if (s->opc == OPC_MOVS)
      return s->cat1.from_type == QSC_TYPE_U16 || s->cat1.from_type == QSC_TYPE_U32 ||
             s->cat1.from_type == QSC_TYPE_U8 || s->cat1.from_type == QSC_TYPE_U8_32;
   return qsc_output_conversion_base(s) == QSC_TYPE_U32;
}

/* The producer whose shared result a move could take over, from the move
 * and the producer alone: none when either rules the fold out whatever the
 * producer's other uses are. */
struct qsc_instr *shared_fold_producer(struct qsc_instr *mv)
{
   if (mv->opc != OPC_MOV || !mv->num_dsts || !mv->num_srcs)
      return nullptr;
   struct qsc_reg *src = mv->srcs[0];
   if ((mv->dsts[0]->flags & QSC_REG_SHARED) || !(src->flags & QSC_REG_SHARED) || !qsc_reg_is_ssa_src(src) ||
       !src->def || !src->def->instr)
      return nullptr;
   struct qsc_instr *s = src->def->instr;
   if (mv->cat1.from_type != mv->cat1.to_type && !folds_u32_conversion(s))
      return nullptr;
   const unsigned cat = qsc_opc_cat(s->opc);
   if (s->opc == OPC_META_PHI || s->opc == OPC_LDC || s->opc == OPC_MOV)
      return s;
   if (cat == 2 && s->num_srcs >= 2)
      return const_or_shared(s->srcs[0]) && const_or_shared(s->srcs[1]) ? nullptr : s;
   if (cat == 3)
      return s->num_srcs > 1 && (s->srcs[1]->flags & QSC_REG_SHARED) ? nullptr : s;
   return nullptr;
}

bool try_shared_fold(struct qsc_instr *mv, struct qsc_use_set_pool *sets)
{
   struct qsc_instr *s = shared_fold_producer(mv);
   if (!s)
      return false;
   struct qsc_reg *src = mv->srcs[0];
   if (mv->cat1.from_type != mv->cat1.to_type) {
      if (!s->uses)
         return false;
      set_foreach(s->uses, e) {
         const struct qsc_instr *u = static_cast<const struct qsc_instr *>(e->key);
         if (u->opc != OPC_MOV || u->cat1.from_type != mv->cat1.from_type || u->cat1.to_type != mv->cat1.to_type)
            return false;
      }
   }
   if (s->opc == OPC_META_PHI)
      phi_sources_out_of_shared(s, sets);
   else if (s->opc == OPC_LDC)
      s->flags &= ~QSC_INSTR_U;
   struct qsc_reg *sd = src->def;
   sd->flags &= ~QSC_REG_SHARED;
   src->flags &= ~QSC_REG_SHARED;

   /* Other users still read a shared value: one move gives it to them. */
   struct qsc_instr *copy = nullptr;
   if (s->uses) {
      set_foreach(s->uses, e) {
         struct qsc_instr *u = static_cast<struct qsc_instr *>(const_cast<void *>(e->key));
         if (u == mv)
            continue;
         if (!copy) {
            struct qsc_insert_cursor at = s->opc == OPC_META_PHI ? shared_pred_after_phis(s->block) : qsc_after_instr(s);
            copy = shared_copy(at, sd, qsc_type_is_half(mv->cat1.from_type), sets);
            copy->cat1.from_type = copy->cat1.to_type = mv->cat1.from_type;
         }
         for (unsigned k = 0; k < u->num_srcs; k++)
            if (u->srcs[k] && u->srcs[k]->def == sd)
               u->srcs[k]->def = copy->dsts[0];
         _zuna_set_add(copy->uses, u);
      }
   }
   return true;
}

void mark_uses_wanted(struct qsc_reg *r, struct qsc_use_set_pool *sets)
{
   if (r && r->def && r->def->instr && !r->def->instr->uses)
      r->def->instr->uses = qsc_use_set_pool_get(sets);
}

/* The uses of what the folds read them of, the same sets whole: the values
 * moves read from the shared file (a fold can make the value's own move
 * one such move) and the sources of phis (their folds add such moves). The
 * use sets are clear when it starts. */
void find_fold_uses(struct qsc_ir *ir, struct qsc_use_set_pool *sets)
{
   qsc_foreach_block (b, &ir->blocks) {
      qsc_foreach_instr (i, &b->instr_list) {
         if (i->opc == OPC_META_PHI) {
            for (unsigned n = 0; n < i->num_srcs; n++)
               mark_uses_wanted(i->srcs[n], sets);
         } else if (i->opc == OPC_MOV && i->num_srcs && i->srcs[0] && (i->srcs[0]->flags & QSC_REG_SHARED)) {
            mark_uses_wanted(i->srcs[0], sets);
         }
      }
   }
   qsc_fill_made_uses(ir);
   /* no use at all is no set, as when every use is looked for */
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         if (i->uses && !i->uses->entry_count)
            i->uses = nullptr;
}

} // namespace

bool qsc_shared_fold(struct qsc_ir *ir)
{
   /* Without a move that could fold nothing changes: the uses are not
    * worth finding. The same walk clears the use sets, for the uses found
    * next or for none. */
   bool any = false;
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list) {
         i->uses = nullptr;
         any = any || shared_fold_producer(i);
      }
   if (!any)
      return false;
   void *ctx = ralloc_context(nullptr);
   struct qsc_use_set_pool sets = {ctx, nullptr, nullptr, nullptr};
   find_fold_uses(ir, &sets);
   bool progress = false;
   qsc_foreach_block_rev (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         progress |= try_shared_fold(i, &sets);
   qsc_clear_uses(ir);
   ralloc_free(ctx);
   return progress;
}
