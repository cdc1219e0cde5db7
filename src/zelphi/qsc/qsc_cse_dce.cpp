/*
 * Common-subexpression elimination of moves and collects within a block,
 * and dead-code elimination with write-mask trimming and unused arrays.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "compiler/shader_enums.h"
#include "util/ralloc.h"
#include "util/set.h"
#include "util/xxh32_small.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

/* One multiply and rotate per field, and a final mix in hash_instr: the
 * table only needs its entries spread (a digest per field cost more than
 * the lookup it serves). */
template <typename T> uint32_t chain(uint32_t hash, const T &v)
{
   const uint64_t x = (uint64_t)v;
   return zuna_xxh32_rotl((hash ^ (uint32_t)x ^ (uint32_t)(x >> 32)) * 0x9E3779B1u, 13);
}

bool is_general_dst(const struct qsc_reg *d)
{
   if (!d->wrmask)
      return false;
   if (d->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_PREDICATE | QSC_REG_RT))
      return false;
   if (d->num >= QSC_REGID_A0 && d->num <= QSC_REGID_A0 + 3)
      return false;
   return (d->flags & (QSC_REG_SSA | QSC_REG_RELATIV)) || d->num != QSC_REGID_INVALID;
}

bool cse_candidate(const struct qsc_instr *i)
{
   if (i->opc != OPC_META_COLLECT && i->opc != OPC_MOV)
      return false;
   if (!i->num_dsts)
      return false;
   const struct qsc_reg *d = i->dsts[0];
   if (d->num >= QSC_REGID_A0 && d->num <= QSC_REGID_A0 + 3)
      return true;
   if (d->flags & QSC_REG_ARRAY)
      return false;
   return is_general_dst(d);
}

uint32_t hash_instr(const void *key)
{
   const struct qsc_instr *i = static_cast<const struct qsc_instr *>(key);
   uint32_t h = 0;
   h = chain(h, i->opc);
   h = chain(h, i->dsts[0]->flags);
   h = chain(h, i->dsts[0]->num);
   for (unsigned s = 0; s < i->num_srcs; s++) {
      const struct qsc_reg *r = i->srcs[s];
      if (!r)
         continue;
      if (r->flags & QSC_REG_CONST) {
         if (r->flags & QSC_REG_RELATIV)
            h = chain(h, r->array.offset);
         else
            h = chain(h, r->num);
      } else if (r->flags & QSC_REG_IMMED) {
         h = chain(h, r->uim_val);
      } else {
         if (r->flags & QSC_REG_ARRAY)
            h = chain(h, r->array.offset);
         h = chain(h, (uintptr_t)r->def);
      }
   }
   if (qsc_opc_cat(i->opc) == 1) {
      h = chain(h, i->cat1.to_type);
      h = chain(h, i->cat1.from_type);
      h = chain(h, i->cat1.rounding);
   }
   h ^= h >> 15;
   h *= 0x85EBCA77u;
   h ^= h >> 13;
   return h;
}

bool cmp_func(const void *pa, const void *pb)
{
   const struct qsc_instr *a = static_cast<const struct qsc_instr *>(pa);
   const struct qsc_instr *b = static_cast<const struct qsc_instr *>(pb);
   if (a->opc != b->opc || a->num_dsts != b->num_dsts || a->num_srcs != b->num_srcs)
      return false;
   if (a->dsts[0]->flags != b->dsts[0]->flags || a->dsts[0]->num != b->dsts[0]->num)
      return false;
   for (unsigned s = 0; s < a->num_srcs; s++) {
      const struct qsc_reg *x = a->srcs[s], *y = b->srcs[s];
      if (!x || !y) {
         if (x != y)
            return false;
         continue;
      }
      if (x->flags != y->flags)
         return false;
      if (x->flags & QSC_REG_CONST) {
         if ((x->flags & QSC_REG_RELATIV) ? x->array.offset != y->array.offset : x->num != y->num)
            return false;
      } else if (x->flags & QSC_REG_IMMED) {
         if (x->uim_val != y->uim_val)
            return false;
      } else {
         if ((x->flags & QSC_REG_ARRAY) && x->array.offset != y->array.offset)
            return false;
         if (x->def != y->def)
            return false;
      }
   }
   if (qsc_opc_cat(a->opc) == 1 && (a->cat1.to_type != b->cat1.to_type || a->cat1.from_type != b->cat1.from_type ||
                                     a->cat1.rounding != b->cat1.rounding))
      return false;
   return true;
}

} // namespace

bool qsc_cse(struct qsc_ir *ir)
{
   bool progress = false;
   void *ctx = ralloc_context(nullptr);
   struct set *set = _zuna_set_create(ctx, hash_instr, cmp_func);
   bool any_found = false;
   qsc_foreach_block (b, &ir->blocks) {
      /* A table grown by one long block would be wiped whole at every
       * block after it: an empty one needs nothing, a sparse one is made
       * anew (only what it holds is asked, never its order). */
      if (set->size > 4 * set->entry_count + SET_INLINE_SLOTS) {
         _zuna_set_destroy(set, nullptr);
         set = _zuna_set_create(ctx, hash_instr, cmp_func);
      } else if (set->entry_count || set->deleted_count) {
         _zuna_set_clear(set, nullptr);
      }
      qsc_foreach_instr (i, &b->instr_list) {
         i->pass_data = nullptr;
         if (!cse_candidate(i))
            continue;
         bool found = false;
         struct set_entry *e = _zuna_set_search_or_add(set, i, &found);
         if (found && e) {
            i->pass_data = const_cast<void *>(e->key);
            any_found = true;
         }
      }
   }
   /* Without a duplicate no source changes: the walk over every source is
    * left out. */
   if (!any_found) {
      ralloc_free(ctx);
      return false;
   }
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         for (unsigned s = 0; s < i->num_srcs; s++) {
            struct qsc_reg *src = i->srcs[s];
            if (!src || !(src->flags & QSC_REG_SSA))
               continue;
            struct qsc_instr *def = qsc_ssa_src_instr(src);
            /* A definition already unlinked from its block (a trivial array
             * phi, say) was not visited above: its data is another pass's. */
            if (def && !qsc_list_is_empty(&def->node) && def->pass_data) {
               src->def = static_cast<struct qsc_instr *>(def->pass_data)->dsts[0];
               progress = true;
            }
         }
   ralloc_free(ctx);
   return progress;
}

namespace {

struct dce_state {
   /* by array id (small numbers from 1) */
   std::vector<bool> used_arrays;
   /* An explicit stack, kept from one root to the next: dependency chains
    * are as long as programs. */
   std::vector<std::pair<struct qsc_instr *, bool>> stack;

   void use_array(uint32_t id)
   {
      if (id >= used_arrays.size())
         used_arrays.resize(id + 1);
      used_arrays[id] = true;
   }
   bool array_used(uint32_t id) const { return id < used_arrays.size() && used_arrays[id]; }
};

bool is_tex_producer(const struct qsc_instr *p)
{
   return p && (p->opc == OPC_META_TEX_PREFETCH || (qsc_opc_cat(p->opc) == 5 && p->opc != OPC_TCINV));
}

/* A reached instruction already walked only loses its unused mark, what
 * taking it off the stack would do. */
void reach(std::vector<std::pair<struct qsc_instr *, bool>> &stack, struct qsc_instr *i, bool falsedep)
{
   if (!(i->flags & QSC_INSTR_MARK))
      stack.push_back({i, falsedep});
   else if (!falsedep)
      i->flags &= ~QSC_INSTR_UNUSED;
}

void instr_dce(dce_state &st, struct qsc_instr *root, bool root_falsedep)
{
   std::vector<std::pair<struct qsc_instr *, bool>> &stack = st.stack;
   stack.assign(1, {root, root_falsedep});
   while (!stack.empty()) {
      auto [i, falsedep] = stack.back();
      stack.pop_back();
      if (!falsedep)
         i->flags &= ~QSC_INSTR_UNUSED;
      if (i->flags & QSC_INSTR_MARK)
         continue;
      i->flags |= QSC_INSTR_MARK;
      for (unsigned d = 0; d < i->num_dsts; d++) {
         struct qsc_reg *dst = i->dsts[d];
         if ((dst->flags & QSC_REG_ARRAY) && is_general_dst(dst))
            st.use_array(dst->array.id);
      }
      for (unsigned s = 0; s < i->num_srcs; s++) {
         struct qsc_reg *src = i->srcs[s];
         if (!src)
            continue;
         if (src->flags & QSC_REG_ARRAY)
            st.use_array(src->array.id);
         struct qsc_instr *def = qsc_ssa_src_instr(src);
         if (!def)
            continue;
         if (i->opc == OPC_META_COLLECT && !(i->dsts[0]->wrmask & (1u << s)))
            continue;
         src->def->wrmask |= src->wrmask;
         if (src->wrmask)
            reach(stack, def, false);
      }
      for (uint32_t k = 0; k < i->deps_count; k++)
         if (i->deps[k])
            reach(stack, i->deps[k], true);
   }
}

bool never_removed(uint32_t opc)
{
   return opc == OPC_END || opc == OPC_CHMASK || opc == OPC_CHSH || opc == OPC_LOCK || opc == OPC_UNLOCK;
}

void null_unused(struct qsc_instr **list, uint32_t count)
{
   for (uint32_t k = 0; k < count; k++)
      if (list[k] && (list[k]->flags & QSC_INSTR_UNUSED))
         list[k] = nullptr;
}

/* An instruction of this round's removals: its uses field is free while
 * the pass runs, and is reset at the end of the round. */
struct set *const removal_mark = reinterpret_cast<struct set *>(uintptr_t(1));

bool is_removed(const struct qsc_instr *def) { return def && def->uses == removal_mark; }

/* The user's reads of this round's removals. Every instruction the first
 * removing round saw has them cut: the ones removed since before the walk
 * that removes, the listed ones as it reaches them, before anything reads
 * their sources. */
void cut_reads_of_removed(struct qsc_instr *user)
{
   for (unsigned s = 0; s < user->num_srcs; s++)
      if (user->srcs[s] && is_removed(qsc_ssa_src_instr(user->srcs[s])))
         user->srcs[s]->def = nullptr;
   for (uint32_t k = 0; k < user->deps_count; k++)
      if (is_removed(user->deps[k]))
         user->deps[k] = nullptr;
}

bool removable(const struct qsc_instr *i) { return (i->flags & QSC_INSTR_UNUSED) && !never_removed(i->opc); }

/* *gone holds the instructions removed by earlier rounds of this run.
 * *settled tells whether another round would remove nothing: then every
 * removal was of an instruction the walk never entered, so the next walk
 * takes the same edges from the same roots, unless a split's read of a
 * texture result changes. */
bool dce_iteration(struct qsc_ir *ir, struct qsc_shader_variant *v, std::vector<struct qsc_instr *> *gone,
                   bool *settled, bool *collects)
{
   bool same_walk = true;
   dce_state st;
   /* Where reading the shading rate needs the sample mask loaded, that
    * input stays although nothing reads it. */
   const struct zp_dev_info *info = v && v->compiler ? v->compiler->device_info : nullptr;
   const bool smask_quirk =
      v && v->uses_shading_rate_in && info && info->reading_shading_rate_requires_smask_quirk;
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list) {
         i->flags &= ~QSC_INSTR_MARK;
         /* what qsc_clear_uses would do at the end: a round leaves only its
          * removals' uses set, and resets them itself */
         i->uses = nullptr;
         const bool kept_input =
            i->opc == OPC_META_INPUT && (i->input.sysval == SYSTEM_VALUE_GS_HEADER_QSC ||
                                         (smask_quirk && i->input.sysval == SYSTEM_VALUE_SAMPLE_MASK_IN));
         if (!kept_input)
            i->flags |= QSC_INSTR_UNUSED;
         if (i->opc == OPC_META_COLLECT && i->num_dsts)
            i->dsts[0]->wrmask = 0;
      }

   qsc_foreach_block (b, &ir->blocks) {
      for (uint32_t k = 0; k < b->keeps_count; k++)
         instr_dce(st, b->keeps[k], false);
      if (struct qsc_instr *t = qsc_block_get_terminator(b))
         instr_dce(st, t, false);
   }

   const size_t gone_before = gone->size();
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         if (removable(i)) {
            /* entered only along false dependencies: what it read loses a reader */
            if (i->flags & QSC_INSTR_MARK)
               same_walk = false;
            i->uses = removal_mark;
            gone->push_back(i);
         }
   const bool removing = gone->size() > gone_before;
   if (removing)
      for (size_t k = 0; k < gone_before; k++)
         cut_reads_of_removed((*gone)[k]);
   /* A removed split takes its component out of a texture result's mask
    * here, in list order, so that the walk below finds every mask final
    * and gives the kept splits theirs as it passes them. */
   for (size_t k = gone_before; k < gone->size(); k++) {
      struct qsc_instr *i = (*gone)[k];
      if (i->opc == OPC_META_SPLIT && i->num_srcs) {
         struct qsc_instr *p = qsc_ssa_src_instr(i->srcs[0]);
         if (!is_removed(p) && is_tex_producer(p) && p->dsts[0]->wrmask > 1) {
            p->dsts[0]->wrmask &= ~(1u << i->split.off);
            same_walk = false;
         }
      }
   }

   bool progress = false;
   qsc_foreach_block (b, &ir->blocks) {
      qsc_foreach_instr_safe (i, &b->instr_list) {
         if (removing)
            cut_reads_of_removed(i);
         if (!(i->flags & QSC_INSTR_UNUSED)) {
            if (i->opc == OPC_META_SPLIT && i->num_srcs) {
               struct qsc_instr *p = qsc_ssa_src_instr(i->srcs[0]);
               if (is_tex_producer(p)) {
                  if (i->srcs[0]->wrmask != p->dsts[0]->wrmask)
                     same_walk = false;
                  i->srcs[0]->wrmask = p->dsts[0]->wrmask;
               }
            } else if (i->opc == OPC_META_COLLECT) {
               const unsigned mask = i->dsts[0]->wrmask;
               const unsigned n = mask ? 32 - __builtin_clz(mask) : 0;
               if (n < i->num_srcs) {
                  i->num_srcs = n;
                  *collects = true;
               }
               for (unsigned s = 0; s < i->num_srcs; s++)
                  if (!(mask & (1u << s))) {
                     struct qsc_reg *r = i->srcs[s];
                     *collects |= r->def || r->num != QSC_REGID_INVALID || (r->flags & (QSC_REG_CONST | QSC_REG_IMMED));
                     r->def = nullptr;
                     r->num = QSC_REGID_INVALID;
                     r->flags &= ~(QSC_REG_CONST | QSC_REG_IMMED);
                  }
            }
            continue;
         }
         if (never_removed(i->opc))
            continue;
         qsc_instr_remove(i);
         progress = true;
      }
   }
   for (size_t k = gone_before; k < gone->size(); k++)
      (*gone)[k]->uses = nullptr;

   for (struct qsc_list *n = ir->arrays.next, *next = n->next; n != &ir->arrays; n = next, next = n->next) {
      struct qsc_array *a = qsc_container_of(n, struct qsc_array, node);
      if (!st.array_used(a->id))
         qsc_list_del(&a->node);
   }

   null_unused(ir->addr0_readers, ir->addr0_readers_count);
   null_unused(ir->addr1_readers, ir->addr1_readers_count);
   null_unused(ir->inputs, ir->inputs_count);
   *settled = same_walk;
   return progress;
}

} // namespace

bool qsc_dce(struct qsc_ir *ir, struct qsc_shader_variant *v)
{
   bool collects;
   return qsc_dce_collects(ir, v, &collects);
}

bool qsc_dce_collects(struct qsc_ir *ir, struct qsc_shader_variant *v, bool *collects)
{
   std::vector<struct qsc_instr *> gone;
   bool progress = false, settled = false;
   *collects = false;
   while (!settled && dce_iteration(ir, v, &gone, &settled, collects))
      progress = true;
   return progress;
}
