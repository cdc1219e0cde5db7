/*
 * Predicate values live in the few components of p0. There is no spilling:
 * a predicate that is not held where it is needed is recomputed by a copy of
 * its defining instruction in front of the use.
 */
#include <vector>

#include "util/ralloc.h"
#include "util/set.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_ra.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

// Gives predicate values components of p0 in one walk over the blocks. A first pass hands a fixed
// read's component back to the value's definition. handle_block then starts each block from what
// its processed predecessors agree on, serves the reads, frees values after their last read and
// places new destinations. Where a read finds its value missing, the defining instruction is moved
// or cloned in front of it. At the end of a block, values that an already processed successor
// expects are put back in their components. Definitions that no read ended up using are removed
// last.
struct live_def {
   // Entries are matched by this definition even while a recomputed copy holds the value; null
   // marks the component as free.
   struct qsc_reg *def;
   // The copy now in the component, or null while def itself holds the value.
   struct qsc_reg *reloaded;
   // Set at the last read but acted on only after all sources of the instruction, so a value it
   // reads twice is still held for the second read.
   bool killed;
};

struct block_liveness {
   bool processed;
   // Both are indexed by component: live_in is the state a later branch back must restore, live is
   // the end state that successors start from.
   std::vector<live_def> live_in, live;
};

struct pred_ctx {
   struct qsc_ir *ir;
   unsigned n;
   struct qsc_liveness *live;
   std::vector<block_liveness> blocks;
   // Raised for each definition that a fixed read hands a component, lowered when handle_block
   // gives that definition a place. While it is not zero, component 0 is given out last.
   unsigned outstanding;
};

} // namespace

static bool is_predicate_use(struct qsc_instr *use, unsigned n)
{
   return n < use->num_srcs && use->srcs[n] && ra_reg_is_predicate(use->srcs[n]);
}

static struct qsc_reg *held(const live_def &e) { return e.reloaded ? e.reloaded : e.def; }

// Returns ~0u when every component is taken. With four components and 0 and 1 taken it returns 2;
// with only 0 free it returns 0, even while definitions are outstanding.
static unsigned choose_component(pred_ctx *ctx, const std::vector<live_def> &live)
{
   if (live[0].def || ctx->outstanding) {
      for (unsigned i = 1; i < ctx->n; i++)
         if (!live[i].def)
            return i;
      for (unsigned i = 0; i < ctx->n; i++)
         if (!live[i].def)
            return i;
      return ~0u;
   }
   return 0;
}

static void clear_entry(std::vector<live_def> &live, unsigned c)
{
   if (c < live.size())
      live[c] = {};
}

/* Puts the defining instruction of def (itself when unused and local, else a
 * copy) at the cursor and makes it write component c. */
static struct qsc_reg *reload(struct qsc_block *block, struct qsc_reg *def, unsigned c, struct qsc_instr *before)
{
   struct qsc_instr *src = def->instr, *r;
   // A definition nobody has read yet can itself move down to its first reader in the block. Once
   // it has a reader, or sits in another block, it must stay, so a clone is placed instead.
   if ((def->flags & QSC_REG_UNUSED) && src->block == block)
      r = src;
   else
      r = qsc_instr_clone(src);
   qsc_list_del(&r->node);
   r->block = block;
   if (before)
      qsc_list_add_after(&r->node, before->node.prev);
   else
      qsc_list_add_tail(&r->node, &block->instr_list);
   r->pass_data = def;
   struct qsc_reg *d = NULL;
   for (unsigned i = 0; i < r->num_dsts; i++)
      if (ra_reg_is_predicate(r->dsts[i]))
         d = r->dsts[i];
   if (r == src)
      d = def;
   d->num = (uint16_t)(QSC_REGID_P0 + c);
   return d;
}

// Expects every component to be held, as it reads live[c].def unchecked. If the next uses are at
// positions 12, 30 and 18, the second component is given up, since its value can stay away
// longest.
static unsigned furthest_component(pred_ctx *ctx, const std::vector<live_def> &live, struct qsc_instr *instr)
{
   unsigned best = 0, best_ip = 0;
   for (unsigned c = 0; c < ctx->n; c++) {
      struct qsc_instr *d = live[c].def->instr;
      unsigned nearest = ~0u;
      if (d->uses) {
         set_foreach(d->uses, entry)
         {
            struct qsc_instr *u = (struct qsc_instr *)entry->key;
            // A use by instr itself counts as the nearest possible, which steers the choice away
            // from values its other sources read.
            if (qsc_block_dominates(instr->block, u->block) && u->ip >= instr->ip && u->ip < nearest)
               nearest = u->ip;
         }
      }
      // No use lies ahead in the blocks this one dominates, so no other component can be a better
      // choice.
      if (nearest == ~0u)
         return c;
      if (nearest > best_ip) {
         best_ip = nearest;
         best = c;
      }
   }
   return best;
}

static void reload_into(pred_ctx *, std::vector<live_def> &live, struct qsc_block *b, struct qsc_reg *def, unsigned c,
                        struct qsc_instr *before)
{
   struct qsc_reg *d = reload(b, def, c, before);
   live[c] = {def, d, false};
}

/* The terminator (a loop's branch back, whose condition may have died there)
 * still reads component c, which the values a successor expects are about to
 * take: its read moves to a component no successor expects, recomputed in
 * front of it. */
template <typename F>
static void move_terminator_read(pred_ctx *ctx, std::vector<live_def> &live, struct qsc_block *b, struct qsc_instr *term,
                                 unsigned fixed, unsigned c, F expected)
{
   for (unsigned s = 0; s < term->num_srcs; s++) {
      struct qsc_reg *src = term->srcs[s];
      if (!src || !ra_reg_is_predicate(src) || !src->def || src->num != QSC_REGID_P0 + c || (s < 32 && (fixed >> s) & 1))
         continue;
      unsigned free = ~0u;
      for (unsigned k = 0; k < ctx->n && free == ~0u; k++) {
         bool read = false;
         for (unsigned t = 0; t < term->num_srcs; t++)
            read |= term->srcs[t] && ra_reg_is_predicate(term->srcs[t]) && term->srcs[t]->num == QSC_REGID_P0 + k;
         // If the terminator reads component 0, c is 0 and a successor expects a value in 1, then
         // 0 and 1 are passed over and 2 is taken.
         if (k != c && !read && !expected(k))
            free = k;
      }
      if (free == ~0u)
         continue;
      clear_entry(live, free);
      struct qsc_reg *h = reload(b, src->def, free, term);
      h->flags &= ~QSC_REG_UNUSED;
      src->def = h;
      src->num = h->num;
   }
}

static void handle_block(pred_ctx *ctx, struct qsc_block *b)
{
   block_liveness &bl = ctx->blocks[b->index];
   std::vector<live_def> live(ctx->n);
   for (uint32_t j = 0; j < b->preds_count; j++) {
      const block_liveness &p = ctx->blocks[b->preds[j]->index];
      // This predecessor is reached by a back edge; when its turn comes, it brings its values to
      // the components recorded here.
      if (!p.processed)
         continue;
      if (j == 0) {
         for (unsigned c = 0; c < ctx->n; c++)
            if (p.live[c].def && qsc_live_test(ctx->live->live_in[b->index], p.live[c].def->name))
               live[c] = {p.live[c].def, p.live[c].reloaded, false};
      } else {
         // A component keeps its value only if the processed predecessors agree: one ending with A
         // in component 1 and another with B there leave it free.
         for (unsigned c = 0; c < ctx->n; c++)
            if (live[c].def != p.live[c].def)
               live[c] = {};
      }
   }
   // Recorded before the walk changes live, because a block that branches to itself is compared
   // with this state at its own end.
   bl.live_in = live;

   /* the terminator's reads a component was given for: they cannot move */
   struct qsc_instr *term = qsc_block_get_terminator(b);
   unsigned fixed = 0;
   for (unsigned s = 0; term && s < term->num_srcs && s < 32; s++)
      if (term->srcs[s] && term->srcs[s]->num != QSC_REGID_INVALID)
         fixed |= 1u << s;

   qsc_foreach_instr_safe (instr, &b->instr_list) {
      for (unsigned s = 0; s < instr->num_srcs; s++) {
         struct qsc_reg *src = instr->srcs[s];
         if (!src || !ra_reg_is_predicate(src) || !src->def)
            continue;
         struct qsc_reg *def = src->def;
         int e = -1;
         for (unsigned c = 0; c < ctx->n; c++)
            if (live[c].def == def)
               e = (int)c;
         if (src->num == QSC_REGID_INVALID) {
            if (e < 0) {
               unsigned c = choose_component(ctx, live);
               // Giving up a component emits nothing: the value is simply forgotten, and a later
               // read recomputes it.
               if (c == ~0u) {
                  c = furthest_component(ctx, live, instr);
                  clear_entry(live, c);
               }
               reload_into(ctx, live, b, def, c, instr);
               e = (int)c;
            }
         } else {
            const unsigned k = src->num & 3;
            // A fixed read needs its value in exactly this component. Both the present occupant
            // and the value's old place are dropped before the reload, so the value is never
            // listed twice.
            if (e < 0 || held(live[e])->num != src->num) {
               if (live[k].def)
                  clear_entry(live, held(live[k])->num - QSC_REGID_P0);
               if (e >= 0)
                  clear_entry(live, held(live[e])->num - QSC_REGID_P0);
               reload_into(ctx, live, b, def, k, instr);
               e = (int)k;
            }
         }
         struct qsc_reg *h = held(live[e]);
         src->def = h;
         src->num = h->num;
         // Only the definition actually read loses the mark; an original whose reads all went to
         // copies keeps it and is removed at the end.
         h->flags &= ~QSC_REG_UNUSED;
         if (src->flags & QSC_REG_FIRST_KILL)
            live[e].killed = true;
      }
      // Done before the destinations are placed, so a result can take the component of a value
      // that dies in this instruction.
      for (unsigned c = 0; c < ctx->n; c++)
         if (live[c].def && live[c].killed)
            clear_entry(live, held(live[c])->num - QSC_REGID_P0);

      for (unsigned d = 0; d < instr->num_dsts; d++) {
         struct qsc_reg *dst = instr->dsts[d];
         if (!ra_reg_is_predicate(dst))
            continue;
         dst->flags |= QSC_REG_UNUSED;
         instr->pass_data = dst;
         bool any_free = false;
         for (unsigned c = 0; c < ctx->n; c++)
            any_free |= !live[c].def;
         // With nothing free the result stays unplaced and no held value is pushed out; its first
         // read will reload it.
         if (!any_free)
            continue;
         unsigned c = ~0u;
         if (dst->num != QSC_REGID_INVALID) {
            ctx->outstanding--;
            // If the wanted component is occupied, the value goes elsewhere and the fixed read
            // later reloads it where it must be.
            if (!live[dst->num & 3].def && (dst->num & 3) < ctx->n)
               c = dst->num & 3;
         }
         if (c == ~0u)
            c = choose_component(ctx, live);
         dst->num = (uint16_t)(QSC_REGID_P0 + c);
         live[c] = {dst, NULL, false};
      }
   }

   /* A successor already processed (a back edge, the block itself for a
    * loop of one block) expects its live-in components. */
   auto known = [&](struct qsc_block *succ) { return succ && (succ == b || ctx->blocks[succ->index].processed); };
   for (unsigned sn = 0; sn < 2; sn++) {
      struct qsc_block *succ = b->succs[sn];
      if (!known(succ))
         continue;
      const std::vector<live_def> &want = ctx->blocks[succ->index].live_in;
      for (unsigned c = 0; c < ctx->n; c++) {
         // Components the successor expects nothing in may hold anything, and a value already in
         // place needs no work.
         if (!want[c].def || want[c].def == live[c].def)
            continue;
         if (term)
            move_terminator_read(ctx, live, b, term, fixed, c, [&](unsigned k) {
               for (struct qsc_block *t : b->succs)
                  if (known(t) && ctx->blocks[t->index].live_in[k].def)
                     return true;
               return false;
            });
         clear_entry(live, c);
         reload_into(ctx, live, b, want[c].def, c, term);
      }
   }
   bl.live = live;
   bl.processed = true;
}

/* Whether any instruction writes a predicate value or reads one it has the
 * definition of: a program without has nothing for this pass to place. */
static bool has_predicates(struct qsc_ir *ir)
{
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list) {
         for (unsigned d = 0; d < i->num_dsts; d++)
            if (ra_reg_is_predicate(i->dsts[d]))
               return true;
         for (unsigned s = 0; s < i->num_srcs; s++)
            if (i->srcs[s] && ra_reg_is_predicate(i->srcs[s]) && i->srcs[s]->def)
               return true;
      }
   return false;
}

void qsc_ra_predicates(struct qsc_shader_variant *v)
{
   struct qsc_ir *ir = v->backend_ir;
   if (!has_predicates(ir)) {
      /* what the walks below leave behind: block indices, positions and no uses */
      unsigned index = 0;
      qsc_foreach_block (b, &ir->blocks)
         b->index = index++;
      qsc_count_instructions_ra(ir);
      qsc_clear_uses(ir);
      return;
   }
   void *mem = ralloc_context(NULL);
   pred_ctx ctx = {};
   ctx.ir = ir;
   // A count of zero is treated as one component, so the per-component vectors are never empty.
   ctx.n = ir->compiler->predicate_count ? ir->compiler->predicate_count : 1;
   ctx.live = qsc_calc_liveness_for(mem, ir, ra_reg_is_predicate, ra_reg_is_predicate);
   qsc_count_instructions_ra(ir);
   qsc_find_ssa_uses_for(ir, mem, is_predicate_use);
   ctx.blocks.resize(ctx.live->block_count);

   for (unsigned n = 1; n < ctx.live->definitions_count; n++) {
      struct qsc_reg *def = ctx.live->definitions[n];
      if (!def->instr || !def->instr->uses)
         continue;
      bool found = false;
      set_foreach(def->instr->uses, entry)
      {
         struct qsc_instr *u = (struct qsc_instr *)entry->key;
         for (unsigned s = 0; s < u->num_srcs && !found; s++) {
            struct qsc_reg *src = u->srcs[s];
            if (src && src->def == def && ra_reg_is_predicate(src) && src->num != QSC_REGID_INVALID) {
               // The first fixed read found decides; a read fixed to another component gets its
               // own reload during the walk.
               def->num = src->num;
               ctx.outstanding++;
               found = true;
            }
         }
         if (found)
            break;
      }
   }

   qsc_foreach_block (b, &ir->blocks)
      handle_block(&ctx, b);

   // This waits until all blocks are done, since a later block may still read or clone a
   // definition that looks unused. Clones are not in this list.
   for (unsigned n = 1; n < ctx.live->definitions_count; n++) {
      struct qsc_reg *def = ctx.live->definitions[n];
      if ((def->flags & QSC_REG_UNUSED) && def->instr)
         qsc_instr_remove(def->instr);
   }
   // The use sets were built with mem as their context, so they are cleared before it is freed.
   qsc_clear_uses(ir);
   ralloc_free(mem);
}
