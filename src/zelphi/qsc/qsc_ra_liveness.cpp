/*
 * Dominance, liveness and merge sets of the back-end IR, the analyses every
 * register allocator runs first.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <vector>

#include "util/ralloc.h"
#include "zelphi/qsc/qsc_ra.h"

/* ------------------------------------------------------------------------ */
/* Dominance                                                                */

static struct qsc_block *intersect(struct qsc_block *x, struct qsc_block *y)
{
   while (x != y) {
      while (x->index > y->index)
         x = x->idom;
      while (y->index > x->index)
         y = y->idom;
   }
   return x;
}

void qsc_calc_dominance(struct qsc_ir *ir)
{
   unsigned idx = 0;
   struct qsc_block *first = NULL;
   qsc_foreach_block (b, &ir->blocks) {
      b->index = idx++;
      b->idom = NULL;
      b->dominated_count = 0;
      if (!first)
         first = b;
   }
   if (!first)
      return;
   first->idom = first;

   bool changed = true;
   while (changed) {
      changed = false;
      qsc_foreach_block (b, &ir->blocks) {
         if (b == first)
            continue;
         struct qsc_block *cand = NULL;
         for (uint32_t i = 0; i < b->preds_count; i++) {
            struct qsc_block *p = b->preds[i];
            if (!p->idom)
               continue;
            cand = cand ? intersect(p, cand) : p;
         }
         if (cand && cand != b->idom) {
            b->idom = cand;
            changed = true;
         }
      }
   }
   first->idom = NULL;

   qsc_foreach_block (b, &ir->blocks) {
      if (b->idom)
         qsc_array_append(b->idom, b->idom->dominated, b);
   }

   /* Pre and post numbers by an explicit depth-first walk. */
   unsigned counter = 0;
   std::vector<std::pair<struct qsc_block *, unsigned>> stack;
   stack.push_back({first, 0});
   first->dom_pre = counter++;
   while (!stack.empty()) {
      auto &top = stack.back();
      if (top.second < top.first->dominated_count) {
         struct qsc_block *c = top.first->dominated[top.second++];
         c->dom_pre = counter++;
         stack.push_back({c, 0});
      } else {
         top.first->dom_post = counter++;
         stack.pop_back();
      }
   }
}

bool qsc_block_dominates(const struct qsc_block *a, const struct qsc_block *b)
{
   return a->dom_pre <= b->dom_pre && b->dom_post <= a->dom_post;
}

struct qsc_block *qsc_dominance_lca(struct qsc_block *a, struct qsc_block *b)
{
   if (!a)
      return b;
   if (!b)
      return a;
   return intersect(a, b);
}

/* ------------------------------------------------------------------------ */
/* Liveness                                                                 */

static bool is_named(const struct qsc_liveness *live, const struct qsc_reg *def)
{
   return def && def->name && def->name < live->definitions_count && live->definitions[def->name] == def;
}

static bool set_bit(uint32_t *set, uint32_t name)
{
   uint32_t m = 1u << (name % 32);
   if (set[name / 32] & m)
      return false;
   set[name / 32] |= m;
   return true;
}

/* out |= in (& mask) over n words, two at a time (the sets of a large
 * program are thousands of words); whether out grew. */
template <bool masked> static bool live_add_words(uint32_t *out, const uint32_t *in, const uint32_t *mask, unsigned n)
{
   uint64_t grew = 0;
   unsigned w = 0;
   for (; w + 2 <= n; w += 2) {
      uint64_t o, i;
      memcpy(&o, out + w, sizeof(o));
      memcpy(&i, in + w, sizeof(i));
      if (masked) {
         uint64_t m;
         memcpy(&m, mask + w, sizeof(m));
         i &= m;
      }
      grew |= i & ~o;
      o |= i;
      memcpy(out + w, &o, sizeof(o));
   }
   for (; w < n; w++) {
      const uint32_t i = masked ? in[w] & mask[w] : in[w];
      grew |= i & ~out[w];
      out[w] |= i;
   }
   return grew != 0;
}

/* A piece of sets and its size, which a later liveness may take over. */
struct live_piece {
   void *mem;
   size_t bytes;
};

static void free_sets(void *owner) { free(static_cast<live_piece *>(owner)->mem); }

static live_piece *own_piece(struct qsc_liveness *live, void *mem, size_t bytes)
{
   live_piece *owner = ralloc(live, live_piece);
   owner->mem = mem;
   owner->bytes = bytes;
   ralloc_set_destructor(owner, free_sets);
   return owner;
}

/* The sets of every block as one piece owned by live: a large program has
 * thousands of blocks, and a large piece comes zeroed from the system. */
template <typename T> static T *alloc_sets(struct qsc_liveness *live, size_t count, bool zeroed, void **piece = nullptr)
{
   live_piece *owner = own_piece(live, zeroed ? calloc(count, sizeof(T)) : malloc(count * sizeof(T)), count * sizeof(T));
   if (piece)
      *piece = owner;
   return (T *)owner->mem;
}

/* The live-out (side 0) or live-in sets of old, a liveness about to be
 * freed, emptied for count words of live's. A large program's non-zero
 * words all lie in the runs its marks name, so only those are cleared, not
 * a whole new piece (its sets are megabytes, its marked runs a few per
 * block); a small one's piece is cleared whole. Not cleared unless
 * zeroed, as alloc_sets. Null when it is too small. */
static uint32_t *reuse_sets(struct qsc_liveness *live, struct qsc_liveness *old, unsigned side, size_t count,
                            bool zeroed)
{
   live_piece *from = static_cast<live_piece *>(old->set_pieces[side]);
   if (!from || !from->mem || from->bytes < count * sizeof(uint32_t))
      return nullptr;
   uint32_t **sets = side ? old->live_in : old->live_out;
   uint64_t **runs = side ? old->live_in_runs : old->live_out_runs;
   const unsigned words = (old->definitions_count + 31) / 32;
   if (zeroed && words < 64) {
      memset(from->mem, 0, from->bytes);
   } else if (zeroed) {
      for (unsigned bi = 0; bi < old->block_count; bi++)
         for (unsigned k = 0; k < old->run_words; k++)
            for (uint64_t m = runs[bi][k]; m; m &= m - 1) {
               const unsigned w0 = (k * 64 + (unsigned)__builtin_ctzll(m)) * QSC_LIVE_RUN_WORDS;
               /* a whole run in one store of a fixed size */
               if (w0 + QSC_LIVE_RUN_WORDS <= words)
                  memset(sets[bi] + w0, 0, QSC_LIVE_RUN_WORDS * sizeof(uint32_t));
               else
                  for (unsigned w = w0; w < words; w++)
                     sets[bi][w] = 0;
            }
   }
   live_piece *to = own_piece(live, from->mem, from->bytes);
   from->mem = nullptr;
   live->set_pieces[side] = to;
   return (uint32_t *)to->mem;
}

/* What the naming walk does first to each instruction and destination:
 * nothing, but for the walk after the shared pass. */
struct live_no_prep {
   void instr(struct qsc_instr *) const {}
   void dst(struct qsc_reg *) const {}
};

/* The filters are template arguments so that the allocator's own, asked
 * about every register, are inlined. With by_name the walk asks a
 * destination only whether it was named, and a source whether it is SSA and
 * its definition was named: what the allocator's source filter asks of the
 * definition, its destination filter took when naming it. */
template <typename SrcFilter, typename DstFilter, typename Prep = live_no_prep, bool by_name = false>
static struct qsc_liveness *calc_liveness(void *mem_ctx, struct qsc_ir *ir, SrcFilter src_filter, DstFilter dst_filter,
                                          Prep prep = Prep(), struct qsc_liveness *reuse = nullptr)
{
   struct qsc_liveness *live = rzalloc(mem_ctx, struct qsc_liveness);
   qsc_array_append(live, live->definitions, (struct qsc_reg *)NULL);

   unsigned nblocks = 0;
   std::vector<struct qsc_block *> blocks;
   qsc_foreach_block (b, &ir->blocks) {
      b->index = nblocks++;
      blocks.push_back(b);
      qsc_foreach_instr (instr, &b->instr_list) {
         prep.instr(instr);
         for (unsigned d = 0; d < instr->num_dsts; d++) {
            struct qsc_reg *dst = instr->dsts[d];
            prep.dst(dst);
            if (!dst_filter(dst))
               continue;
            dst->name = live->definitions_count;
            qsc_array_append(live, live->definitions, dst);
         }
      }
   }
   live->block_count = nblocks;
   const unsigned words = (live->definitions_count + 31) / 32;
   /* A large program's sets are read and written only in the runs of words
    * that may hold a name; a small one's whole. */
   const bool large = words >= 64;
   const unsigned nruns = (words + QSC_LIVE_RUN_WORDS - 1) / QSC_LIVE_RUN_WORDS;
   const unsigned run_words = nruns ? (nruns + 63) / 64 : 1;
   live->run_words = run_words;
   live->live_out = ralloc_array(live, uint32_t *, nblocks ? nblocks : 1);
   live->live_in = ralloc_array(live, uint32_t *, nblocks ? nblocks : 1);
   live->live_out_runs = ralloc_array(live, uint64_t *, 2 * (nblocks ? nblocks : 1));
   live->live_in_runs = live->live_out_runs + (nblocks ? nblocks : 1);
   const unsigned stride = words ? words : 1;
   uint32_t *outs = reuse ? reuse_sets(live, reuse, 0, (size_t)nblocks * stride, true) : nullptr;
   if (!outs)
      outs = alloc_sets<uint32_t>(live, (size_t)nblocks * stride, true, &live->set_pieces[0]);
   /* A small program's are left as is: the first sweep walks every block and
    * writes its set whole. */
   uint32_t *ins = reuse ? reuse_sets(live, reuse, 1, (size_t)nblocks * stride, large) : nullptr;
   if (!ins)
      ins = alloc_sets<uint32_t>(live, (size_t)nblocks * stride, large, &live->set_pieces[1]);
   /* Every run of a small program's sets is read: its blocks share one mask. */
   uint64_t *runs = large ? alloc_sets<uint64_t>(live, (size_t)nblocks * 2 * run_words, true) : &live->small_runs;
   if (!large)
      *runs = nruns ? (UINT64_C(1) << nruns) - 1 : 0;
   for (unsigned i = 0; i < nblocks; i++) {
      live->live_out[i] = outs + (size_t)i * stride;
      live->live_in[i] = ins + (size_t)i * stride;
      live->live_out_runs[i] = large ? runs + (size_t)(2 * i) * run_words : runs;
      live->live_in_runs[i] = large ? runs + (size_t)(2 * i + 1) * run_words : runs;
   }

   std::vector<uint32_t> work(words ? words : 1);
   /* The runs of work that may hold a name, and those of its non-empty pairs. */
   std::vector<uint64_t> work_runs(run_words), pair_runs(run_words);
   const auto mark_run = [](uint64_t *r, unsigned w) {
      const unsigned run = w / QSC_LIVE_RUN_WORDS;
      r[run / 64] |= UINT64_C(1) << (run % 64);
   };
   /* Copies or clears words [w0, w1) of a run: a whole run in one move of
    * a fixed size. */
   const auto copy_run = [](uint32_t *to, const uint32_t *from, unsigned w0, unsigned w1) {
      if (w1 - w0 == QSC_LIVE_RUN_WORDS)
         memcpy(to + w0, from + w0, QSC_LIVE_RUN_WORDS * sizeof(uint32_t));
      else
         for (unsigned w = w0; w < w1; w++)
            to[w] = from[w];
   };
   const auto clear_run = [](uint32_t *to, unsigned w0, unsigned w1) {
      if (w1 - w0 == QSC_LIVE_RUN_WORDS)
         memset(to + w0, 0, QSC_LIVE_RUN_WORDS * sizeof(uint32_t));
      else
         for (unsigned w = w0; w < w1; w++)
            to[w] = 0;
   };
   /* Calls f(first, end) for the words of every run set in r. */
   const auto foreach_run = [&](const uint64_t *r, auto f) {
      for (unsigned k = 0; k < run_words; k++)
         for (uint64_t m = r[k]; m; m &= m - 1) {
            const unsigned w0 = (k * 64 + (unsigned)__builtin_ctzll(m)) * QSC_LIVE_RUN_WORDS;
            f(w0, std::min(w0 + QSC_LIVE_RUN_WORDS, words));
         }
   };
   std::vector<unsigned> nonzero;
   /* The shared values, which also live across physical edges, and the
    * words of the sets that hold any: the only words such an edge reads,
    * listed when they are few. */
   std::vector<uint32_t> shared(words ? words : 1), shared_words;
   for (unsigned n = 1; n < live->definitions_count; n++)
      if (live->definitions[n]->flags & QSC_REG_SHARED)
         shared[n / 32] |= 1u << (n % 32);
   for (unsigned w = 0; w < words; w++)
      if (shared[w])
         shared_words.push_back(w);
   const bool few_shared = 2 * shared_words.size() < words;
   /* A block is walked again only when its live-out set grew: the sets and
    * flags are those of sweeping every block until nothing changes. */
   std::vector<bool> dirty(nblocks, true);
   bool progress = true;
   const uint32_t ndefs = live->definitions_count;
   struct qsc_reg *const *defs = live->definitions;
   const auto named = [&](const struct qsc_reg *d) { return d->name < ndefs && defs[d->name] == d; };
   while (progress) {
      progress = false;
      for (unsigned bi = nblocks; bi-- > 0;) {
         if (!dirty[bi])
            continue;
         dirty[bi] = false;
         struct qsc_block *b = blocks[bi];
         if (large) {
            /* Only the runs work may hold are emptied, only the live-out
             * set's are copied. */
            foreach_run(work_runs.data(), [&](unsigned w0, unsigned w1) {
               clear_run(work.data(), w0, w1);
            });
            memcpy(work_runs.data(), live->live_out_runs[bi], run_words * sizeof(uint64_t));
            foreach_run(work_runs.data(), [&](unsigned w0, unsigned w1) {
               copy_run(work.data(), live->live_out[bi], w0, w1);
            });
         } else {
            memcpy(work.data(), live->live_out[bi], words * sizeof(uint32_t));
         }
         /* The walk is made twice over, so that a small program's does not
          * ask after runs for every source. */
         const auto walk = [&](auto large_tag) {
            constexpr bool Large = decltype(large_tag)::value;
            qsc_foreach_instr_rev (instr, &b->instr_list) {
               for (unsigned d = 0; d < instr->num_dsts; d++) {
                  struct qsc_reg *dst = instr->dsts[d];
                  /* Every definition the filter takes was named above. */
                  if (by_name ? !named(dst) : !dst_filter(dst))
                     continue;
                  if (qsc_live_test(work.data(), dst->name))
                     dst->flags &= ~QSC_REG_UNUSED;
                  else
                     dst->flags |= QSC_REG_UNUSED;
                  work[dst->name / 32] &= ~(1u << (dst->name % 32));
               }
               if (instr->opc == OPC_META_PHI)
                  continue;
               const auto counts = [&](const struct qsc_reg *src) {
                  if (by_name)
                     return src && (src->flags & QSC_REG_SSA) && src->def && named(src->def);
                  return src && src_filter(src) && is_named(live, src->def);
               };
               const auto bring_to_life = [&](struct qsc_reg *src) {
                  const uint32_t name = src->def->name;
                  work[name / 32] |= 1u << (name % 32);
                  if (Large)
                     mark_run(work_runs.data(), name / 32);
               };
               if (instr->num_srcs <= 16) {
                  /* One pass over the sources: a source is killed when its
                   * value is dead below the instruction or was first read by
                   * an earlier source of it, and first killed when dead below
                   * the sources before it. */
                  uint32_t added[16];
                  unsigned n_added = 0;
                  for (unsigned s = 0; s < instr->num_srcs; s++) {
                     struct qsc_reg *src = instr->srcs[s];
                     if (!counts(src))
                        continue;
                     const uint32_t name = src->def->name;
                     src->flags &= ~(QSC_REG_KILL | QSC_REG_FIRST_KILL);
                     if (!qsc_live_test(work.data(), name)) {
                        src->flags |= QSC_REG_KILL | QSC_REG_FIRST_KILL;
                        bring_to_life(src);
                        added[n_added++] = name;
                     } else if (std::find(added, added + n_added, name) != added + n_added) {
                        src->flags |= QSC_REG_KILL;
                     }
                  }
                  continue;
               }
               /* A wide instruction's sources are walked twice: kills under
                * the set below it, then first kills as they come to life. The
                * kill flags are not what the filters read. */
               for (unsigned s = 0; s < instr->num_srcs; s++) {
                  struct qsc_reg *src = instr->srcs[s];
                  if (!counts(src))
                     continue;
                  src->flags &= ~(QSC_REG_KILL | QSC_REG_FIRST_KILL);
                  if (!qsc_live_test(work.data(), src->def->name))
                     src->flags |= QSC_REG_KILL;
               }
               for (unsigned s = 0; s < instr->num_srcs; s++) {
                  struct qsc_reg *src = instr->srcs[s];
                  if (!counts(src))
                     continue;
                  if (!qsc_live_test(work.data(), src->def->name)) {
                     src->flags |= QSC_REG_FIRST_KILL;
                     bring_to_life(src);
                  }
               }
            }
         };
         if (large)
            walk(std::true_type{});
         else
            walk(std::false_type{});
         /* A predecessor joins only the non-empty pairs of a large
          * program's set (or a middling one's when they are few), as do the
          * physical edges. */
         bool sparse = false;
         if (large) {
            foreach_run(work_runs.data(), [&](unsigned w0, unsigned w1) {
               copy_run(live->live_in[bi], work.data(), w0, w1);
            });
            memcpy(live->live_in_runs[bi], work_runs.data(), run_words * sizeof(uint64_t));
            if (b->preds_count || (b->physical_preds_count && !few_shared)) {
               sparse = true;
               nonzero.clear();
               std::fill(pair_runs.begin(), pair_runs.end(), 0);
               foreach_run(work_runs.data(), [&](unsigned w0, unsigned w1) {
                  for (unsigned w = w0; w < w1; w += 2)
                     if (work[w] | (w + 1 < w1 ? work[w + 1] : 0)) {
                        nonzero.push_back(w);
                        mark_run(pair_runs.data(), w);
                     }
               });
            }
         } else {
            memcpy(live->live_in[bi], work.data(), words * sizeof(uint32_t));
            if (words >= 16 && (b->preds_count || (b->physical_preds_count && !few_shared))) {
               nonzero.clear();
               const unsigned pairs = words / 2;
               for (unsigned w = 0; w < pairs; w++) {
                  uint64_t pair;
                  memcpy(&pair, work.data() + 2 * w, sizeof(pair));
                  if (pair)
                     nonzero.push_back(2 * w);
               }
               sparse = 2 * nonzero.size() < pairs;
               if (sparse && (words & 1) && work[words - 1])
                  nonzero.push_back(words - 1);
            }
         }
         for (uint32_t p = 0; p < b->preds_count; p++) {
            const unsigned pi = b->preds[p]->index;
            uint32_t *out = live->live_out[pi];
            uint64_t *out_runs = live->live_out_runs[pi];
            bool grew = false;
            if (sparse) {
               uint32_t g = 0;
               for (unsigned w : nonzero) {
                  const unsigned e = std::min(w + 2, words);
                  for (unsigned x = w; x < e; x++) {
                     g |= work[x] & ~out[x];
                     out[x] |= work[x];
                  }
               }
               grew = g != 0;
               if (large)
                  for (unsigned k = 0; k < run_words; k++)
                     out_runs[k] |= pair_runs[k];
            } else {
               grew = live_add_words<false>(out, work.data(), nullptr, words);
            }
            qsc_foreach_instr (phi, &b->instr_list) {
               if (phi->opc != OPC_META_PHI)
                  break;
               if (p >= phi->num_srcs || !phi->srcs[p])
                  continue;
               struct qsc_reg *def = phi->srcs[p]->def;
               if (def && dst_filter(def) && is_named(live, def) && set_bit(out, def->name)) {
                  if (large)
                     mark_run(out_runs, def->name / 32);
                  grew = true;
               }
            }
            if (grew) {
               dirty[pi] = true;
               progress = true;
            }
         }
         for (uint32_t p = 0; p < b->physical_preds_count; p++) {
            const unsigned pi = b->physical_preds[p]->index;
            uint32_t *out = live->live_out[pi];
            uint64_t *out_runs = live->live_out_runs[pi];
            bool grew = false;
            const auto add_shared = [&](unsigned w) {
               const uint32_t add = work[w] & shared[w];
               if ((out[w] | add) != out[w])
                  grew = true;
               out[w] |= add;
               if (large && add)
                  mark_run(out_runs, w);
            };
            if (few_shared) {
               for (unsigned w : shared_words)
                  add_shared(w);
            } else if (sparse) {
               for (unsigned w : nonzero) {
                  const unsigned e = std::min(w + 2, words);
                  for (unsigned x = w; x < e; x++)
                     add_shared(x);
               }
            } else {
               grew = live_add_words<true>(out, work.data(), shared.data(), words);
            }
            if (grew) {
               dirty[pi] = true;
               progress = true;
            }
         }
      }
   }
   return live;
}

/* The allocator's liveness, its filters asked by name in the walk. */
template <typename Prep>
static struct qsc_liveness *calc_ra_liveness(void *mem_ctx, struct qsc_ir *ir, Prep prep,
                                             struct qsc_liveness *reuse = nullptr)
{
   const auto src = [](const struct qsc_reg *r) { return ra_reg_is_src(r); };
   const auto dst = [](const struct qsc_reg *r) { return ra_reg_is_dst(r); };
   return calc_liveness<decltype(src), decltype(dst), Prep, true>(mem_ctx, ir, src, dst, prep, reuse);
}

struct qsc_liveness *qsc_calc_liveness_for(void *mem_ctx, struct qsc_ir *ir, qsc_reg_filter_cb src_filter,
                                           qsc_reg_filter_cb dst_filter)
{
   if (src_filter == ra_reg_is_src && dst_filter == ra_reg_is_dst)
      return calc_ra_liveness(mem_ctx, ir, live_no_prep());
   if (src_filter == ra_reg_is_predicate && dst_filter == ra_reg_is_predicate)
      return calc_liveness(
         mem_ctx, ir, [](const struct qsc_reg *r) { return ra_reg_is_predicate(r); },
         [](const struct qsc_reg *r) { return ra_reg_is_predicate(r); });
   return calc_liveness(mem_ctx, ir, src_filter, dst_filter);
}

bool qsc_def_live_after(struct qsc_liveness *live, struct qsc_reg *def, struct qsc_instr *instr)
{
   struct qsc_block *b = instr->block;
   if (qsc_live_test(live->live_out[b->index], def->name))
      return true;
   if (def->instr->block != b && !qsc_live_test(live->live_in[b->index], def->name))
      return false;
   qsc_foreach_instr_rev (i, &b->instr_list) {
      if (i == instr)
         break;
      for (unsigned s = 0; s < i->num_srcs; s++)
         if (i->srcs[s] && i->srcs[s]->def == def && qsc_reg_is_ssa_src(i->srcs[s]))
            return true;
   }
   return false;
}

/* ------------------------------------------------------------------------ */
/* Parallel copies for phis                                                 */

void qsc_create_parallel_copies(struct qsc_ir *ir)
{
   std::vector<struct qsc_instr *> phis; /* of one edge, kept for the next */
   qsc_foreach_block (block, &ir->blocks) {
      for (unsigned sn = 0; sn < 2; sn++) {
         struct qsc_block *succ = block->succs[sn];
         if (!succ)
            continue;
         const unsigned pi = qsc_block_get_pred_index(succ, block);
         phis.clear();
         qsc_foreach_instr (phi, &succ->instr_list) {
            if (phi->opc != OPC_META_PHI)
               break;
            if (!(phi->dsts[0]->flags & QSC_REG_SSA) || pi >= phi->num_srcs || !phi->srcs[pi])
               continue;
            struct qsc_reg *src = phi->srcs[pi];
            if ((src->flags & QSC_REG_SSA) && !src->def)
               continue;
            phis.push_back(phi);
         }
         if (phis.empty())
            continue;
         const unsigned n = (unsigned)phis.size();
         struct qsc_instr *pcopy =
            qsc_instr_create_at(qsc_before_terminator(block), OPC_META_PARALLEL_COPY, n, n);
         for (unsigned k = 0; k < n; k++) {
            struct qsc_reg *src = phis[k]->srcs[pi];
            struct qsc_reg *dst = qsc_dst_create(pcopy, QSC_REGID_INVALID,
                                                 QSC_REG_SSA | (src->flags & (QSC_REG_HALF | QSC_REG_ARRAY)));
            dst->instr = pcopy;
            dst->wrmask = src->wrmask;
            dst->size = src->size;
            struct qsc_reg *copy = qsc_reg_clone(ir, src);
            pcopy->srcs[pcopy->num_srcs++] = copy;
         }
         for (unsigned k = 0; k < n; k++) {
            struct qsc_reg *src = phis[k]->srcs[pi];
            struct qsc_reg *dst = pcopy->dsts[k];
            dst->flags |= phis[k]->dsts[0]->flags & QSC_REG_SHARED;
            src->def = dst;
            src->flags = dst->flags;
            src->num = QSC_REGID_INVALID;
         }
      }
   }
}

/* ------------------------------------------------------------------------ */
/* Merge sets                                                               */

unsigned qsc_reg_elems(const struct qsc_reg *reg)
{
   if (reg->flags & QSC_REG_ARRAY)
      return reg->size;
   return reg->wrmask ? 32 - __builtin_clz((unsigned)reg->wrmask) : 0;
}

unsigned qsc_reg_size(const struct qsc_reg *reg) { return qsc_reg_elems(reg) * qsc_reg_elem_size(reg); }

static void *ir_of(struct qsc_reg *r) { return r->instr->block->ir; }

/* Sets and their member arrays live as long as the program and are never
 * freed one by one: they come from its arena. */
static struct linear_ctx *reg_arena(struct qsc_reg *r) { return ((struct qsc_ir *)ir_of(r))->instr_arena; }

static struct qsc_reg **merge_regs_array(struct qsc_merge_set *set, unsigned count)
{
   return linear_alloc_array(reg_arena(set->regs[0]), struct qsc_reg *, count);
}

/* A set and its first member's place in one piece. */
struct merge_set_piece {
   struct qsc_merge_set set;
   struct qsc_reg *first;
};

/* The set of a value in none yet, built in piece: a merge that fails, or
 * that the other set keeps, leaves nothing in the arena. */
static struct qsc_merge_set *lone_merge_set(struct merge_set_piece *piece, struct qsc_reg *r)
{
   struct qsc_merge_set *set = &piece->set;
   memset(set, 0, sizeof(*set));
   set->preferred_reg = 0xffff;
   set->interval_start = ~0u;
   set->spill_slot = ~0u;
   set->size = (uint16_t)qsc_reg_size(r);
   set->alignment = (r->flags & QSC_REG_HALF) ? 1 : 2;
   set->regs_count = 1;
   piece->first = r;
   set->regs = &piece->first;
   return set;
}

static struct qsc_merge_set *get_merge_set(struct qsc_reg *r, struct merge_set_piece *piece)
{
   return r->merge_set ? r->merge_set : lone_merge_set(piece, r);
}

/* The arena's copy of a set built in a piece, for the set a merge keeps. */
static struct qsc_merge_set *keep_merge_set(struct qsc_merge_set *set, struct merge_set_piece *piece)
{
   if (set != &piece->set)
      return set;
   struct merge_set_piece *kept = linear_alloc(reg_arena(piece->first), struct merge_set_piece);
   *kept = *piece;
   kept->set.regs = &kept->first;
   return &kept->set;
}

static bool def_before(const struct qsc_reg *a, const struct qsc_reg *b) { return a->instr->ip < b->instr->ip; }

static bool member_dominates(const struct qsc_reg *x, const struct qsc_reg *m)
{
   if (x->instr->ip > m->instr->ip)
      return false;
   return qsc_block_dominates(x->instr->block, m->instr->block);
}

/* Follows a piece of a value back through splits and one-element collects. */
static void chase_copies(struct qsc_reg **value, unsigned *offset, unsigned length)
{
   for (;;) {
      struct qsc_reg *v = *value;
      struct qsc_instr *def = v->instr;
      if (def->opc == OPC_META_SPLIT) {
         struct qsc_reg *src = def->srcs[0];
         if (!src->def)
            return;
         *offset += def->split.off * qsc_reg_elem_size(v);
         *value = src->def;
      } else if (def->opc == OPC_META_COLLECT) {
         const unsigned es = qsc_reg_elem_size(v);
         if ((es == 2 && (*offset & 1)) || length > es || *offset + length > qsc_reg_size(v))
            return;
         unsigned idx = *offset / es;
         if (idx >= def->num_srcs || !def->srcs[idx] || !def->srcs[idx]->def ||
             !(def->srcs[idx]->flags & QSC_REG_SSA))
            return;
         *value = def->srcs[idx]->def;
         *offset = 0;
      } else {
         return;
      }
   }
}

/* A member on the dominance stack, linked to the members below it that
 * may still be live. A value dead after a member's definition stays dead
 * below it in the dominance tree, so the walk for a later member it
 * dominates skips it; the link is restored when the member leaves the stack.
 * Shared values are left linked: their liveness also follows physical edges. */
struct member_pos {
   struct qsc_reg *reg;
   int offset;
   int below, above;     /* linked neighbours, -1 at either end */
   unsigned undo_start;  /* first of the members this one unlinked */
};

struct member_stack {
   std::vector<member_pos> items;
   std::vector<int> unlinked;
   int top = -1;

   void unlink(int k)
   {
      member_pos &e = items[k];
      if (e.below >= 0)
         items[e.below].above = e.above;
      if (e.above >= 0)
         items[e.above].below = e.below;
      else
         top = e.below;
      unlinked.push_back(k);
   }
   void relink(int k)
   {
      member_pos &e = items[k];
      if (e.below >= 0)
         items[e.below].above = k;
      if (e.above >= 0)
         items[e.above].below = k;
      else
         top = k;
   }
   void push(member_pos m, unsigned undo_start)
   {
      m.below = top;
      m.above = -1;
      m.undo_start = undo_start;
      items.push_back(m);
      const int k = (int)items.size() - 1;
      if (top >= 0)
         items[top].above = k;
      top = k;
   }
   void pop()
   {
      const member_pos e = items.back();
      top = e.below;
      if (top >= 0)
         items[top].above = -1;
      while (unlinked.size() > e.undo_start) {
         relink(unlinked.back());
         unlinked.pop_back();
      }
      items.pop_back();
   }
};

static bool is_named_def(const struct qsc_liveness *live, const struct qsc_reg *r)
{
   return r->name < live->definitions_count && live->definitions[r->name] == r;
}

struct merge_run;
static bool run_live_after(struct merge_run *run, struct qsc_liveness *live, struct qsc_reg *def,
                           struct qsc_instr *instr);

static bool sets_interfere(struct qsc_liveness *live, struct merge_run *run, struct qsc_merge_set *a,
                           struct qsc_merge_set *b, int d)
{
   if (d < 0) {
      std::swap(a, b);
      d = -d;
   }
   if ((a->alignment + d) % b->alignment)
      return true;
   member_stack stack; /* on the heap: sets can be large */
   stack.items.reserve(a->regs_count + b->regs_count);
   unsigned ia = 0, ib = 0;
   while (ia < a->regs_count || ib < b->regs_count) {
      member_pos m = {};
      if (ib >= b->regs_count || (ia < a->regs_count && def_before(a->regs[ia], b->regs[ib]))) {
         m.reg = a->regs[ia];
         m.offset = (int)a->regs[ia]->merge_set_offset;
         ia++;
      } else {
         m.reg = b->regs[ib];
         m.offset = (int)b->regs[ib]->merge_set_offset + d;
         ib++;
      }
      while (!stack.items.empty() && !member_dominates(stack.items.back().reg, m.reg))
         stack.pop();
      const unsigned undo_start = (unsigned)stack.unlinked.size();
      const int m_end = m.offset + (int)qsc_reg_size(m.reg);
      const struct qsc_block *mb = m.reg->instr->block;
      const uint32_t *out = live->live_out[mb->index], *in = live->live_in[mb->index];
      for (int k = stack.top; k >= 0;) {
         const member_pos &s = stack.items[k];
         const int next = s.below;
         /* Liveness first: it is a few bit tests where chasing copies walks
          * definitions. The block's sets are read once per member; the walk
          * of the block is left to overlapping pairs. */
         const int s_end = s.offset + (int)qsc_reg_size(s.reg);
         const bool overlap = m_end > s.offset && s_end > m.offset;
         const bool live_after =
            qsc_live_test(out, s.reg->name) ||
            ((s.reg->instr->block == mb || qsc_live_test(in, s.reg->name)) &&
             (!overlap || run_live_after(run, live, s.reg, m.reg->instr)));
         if (!live_after && !(s.reg->flags & QSC_REG_SHARED) && is_named_def(live, s.reg))
            stack.unlink(k);
         k = next;
         if (!live_after || !overlap)
            continue;
         const bool nested = (s.offset <= m.offset && m_end <= s_end) || (m.offset <= s.offset && s_end <= m_end);
         if (nested) {
            const int lo = std::max(s.offset, m.offset), hi = std::min(s_end, m_end);
            struct qsc_reg *sv = s.reg, *mv = m.reg;
            unsigned so = (unsigned)(lo - s.offset), mo = (unsigned)(lo - m.offset);
            chase_copies(&sv, &so, (unsigned)(hi - lo));
            chase_copies(&mv, &mo, (unsigned)(hi - lo));
            if (sv == mv && so == mo)
               continue;
         }
         return true;
      }
      stack.push(m, undo_start);
   }
   return false;
}

/* What one merge run knows about the program, so that two sets whose own
 * members are known not to interfere are checked against each other only:
 * a set grown one copy at a time is then not walked whole for every copy. */
struct merge_run {
   struct qsc_liveness *live;
   uint32_t epoch;
   /* By block index: the first position of the block, one past its last,
    * and one past the last of the blocks it dominates (positions are the
    * dominance-tree preorder of qsc_index_instrs_for_merge_sets). */
   std::vector<uint32_t> first_ip, end_ip, subtree_end;
   std::vector<bool> reached;
   /* The names live into or out of a block, built on first use. */
   std::vector<std::vector<uint32_t>> live_names;
   std::vector<bool> names_built;
   /* By name, the blocks among the reached ones that read a value, each
    * with the position of its last read there, chained from the block last
    * in list order (read_head[n], then prev), built on first use: whether a
    * value is read later in a block is then a look at its chain, not a walk
    * of the block's tail. */
   struct last_read {
      uint32_t block, ip, prev;
   };
   bool uses_built = false;
   /* Instructions the tails walked before the uses are built may still
    * take: a run that asks little walks less than the whole program. */
   long tail_budget = 0;
   std::vector<uint32_t> read_head;
   std::vector<last_read> reads;
};

static std::atomic<uint32_t> merge_epoch{0};

/* Sets up a run, or returns false when the positions are not the preorder
 * they should be (the sets are then walked whole, as without a run). */
static bool merge_run_init(struct merge_run &run, struct qsc_liveness *live, struct qsc_ir *ir)
{
   if (qsc_list_is_empty(&ir->blocks))
      return false;
   const unsigned n = live->block_count;
   unsigned pos = 0;
   qsc_foreach_block (b, &ir->blocks)
      if (b->index != pos++)
         return false;
   if (pos != n)
      return false;
   run.live = live;
   run.epoch = ++merge_epoch;
   if (!run.epoch)
      run.epoch = ++merge_epoch;
   run.first_ip.assign(n, 0);
   run.end_ip.assign(n, 0);
   run.subtree_end.assign(n, 0);
   run.reached.assign(n, false);
   run.live_names.resize(n);
   run.names_built.assign(n, false);
   struct qsc_block *first = qsc_container_of(ir->blocks.next, struct qsc_block, node);
   uint32_t ip = 0;
   std::vector<std::pair<struct qsc_block *, uint32_t>> stack;
   const auto enter = [&](struct qsc_block *b) {
      if (run.reached[b->index])
         return false;
      run.reached[b->index] = true;
      run.first_ip[b->index] = ip;
      qsc_foreach_instr (instr, &b->instr_list)
         if (instr->ip != ip++)
            return false;
      run.end_ip[b->index] = ip;
      stack.push_back({b, 0});
      return true;
   };
   if (!enter(first))
      return false;
   while (!stack.empty()) {
      auto &top = stack.back();
      if (top.second < top.first->dominated_count) {
         struct qsc_block *c = top.first->dominated[top.second++];
         if (c->index >= n || !enter(c))
            return false;
      } else {
         run.subtree_end[top.first->index] = ip;
         stack.pop_back();
      }
   }
   run.tail_budget = ip;
   return true;
}

static bool is_use_of_named(const struct qsc_liveness *live, const struct qsc_reg *src)
{
   return src && src->def && qsc_reg_is_ssa_src(src) && is_named_def(live, src->def);
}

/* One walk: a block's positions grow in list order, so the last read of a
 * value in a block is the one seen last, and its blocks come in order. */
static void build_uses(struct merge_run &run, struct qsc_ir *ir)
{
   struct qsc_liveness *live = run.live;
   run.read_head.assign(live->definitions_count, ~0u);
   run.reads.clear();
   qsc_foreach_block (b, &ir->blocks) {
      const uint32_t bi = b->index;
      if (!run.reached[bi])
         continue;
      qsc_foreach_instr (i, &b->instr_list)
         for (unsigned s = 0; s < i->num_srcs; s++)
            if (is_use_of_named(live, i->srcs[s])) {
               uint32_t &head = run.read_head[i->srcs[s]->def->name];
               if (head != ~0u && run.reads[head].block == bi) {
                  run.reads[head].ip = i->ip;
               } else {
                  run.reads.push_back({bi, i->ip, head});
                  head = (uint32_t)run.reads.size() - 1;
               }
            }
   }
   run.uses_built = true;
}

/* qsc_def_live_after, with the tail of the block answered by the position
 * of the value's last read in it once the tails walked reach the size of
 * the program. */
static bool run_live_after(struct merge_run *run, struct qsc_liveness *live, struct qsc_reg *def,
                           struct qsc_instr *instr)
{
   struct qsc_block *b = instr->block;
   if (!run || !is_named_def(live, def) || b->index >= run->reached.size() || !run->reached[b->index])
      return qsc_def_live_after(live, def, instr);
   if (qsc_live_test(live->live_out[b->index], def->name))
      return true;
   if (def->instr->block != b && !qsc_live_test(live->live_in[b->index], def->name))
      return false;
   if (!run->uses_built && run->tail_budget > 0) {
      qsc_foreach_instr_rev (i, &b->instr_list) {
         if (i == instr)
            break;
         run->tail_budget--;
         for (unsigned s = 0; s < i->num_srcs; s++)
            if (i->srcs[s] && i->srcs[s]->def == def && qsc_reg_is_ssa_src(i->srcs[s]))
               return true;
      }
      return false;
   }
   if (!run->uses_built)
      build_uses(*run, b->ir);
   for (uint32_t h = run->read_head[def->name]; h != ~0u;) {
      const merge_run::last_read &r = run->reads[h];
      if (r.block <= b->index)
         return r.block == b->index && r.ip > instr->ip;
      h = r.prev;
   }
   return false;
}

static bool member_ok(const struct merge_run &run, const struct qsc_reg *r)
{
   return r->instr && is_named_def(run.live, r) && r->instr->block->index < run.reached.size() &&
          run.reached[r->instr->block->index];
}

/* A set whose members are all named, in reached blocks, in position order
 * and pairwise free of interference under this run's liveness. */
static bool set_checked(const struct merge_run &run, const struct qsc_merge_set *s)
{
   return s->checked == run.epoch || (s->regs_count == 1 && member_ok(run, s->regs[0]));
}

static bool in_set(const struct qsc_reg *r, const struct qsc_merge_set *s)
{
   return r->merge_set == s || (s->regs_count == 1 && s->regs[0] == r);
}

/* The names live into a block. A value live out of it and not in is
 * defined in it, where the walk of the block's own members meets it. */
static const std::vector<uint32_t> &block_live_names(struct merge_run &run, unsigned bi)
{
   std::vector<uint32_t> &names = run.live_names[bi];
   if (!run.names_built[bi]) {
      run.names_built[bi] = true;
      const uint32_t *in = run.live->live_in[bi];
      const uint64_t *in_runs = run.live->live_in_runs[bi];
      const uint32_t count = run.live->definitions_count, words = (count + 31) / 32;
      for (uint32_t k = 0; k < run.live->run_words; k++)
         for (uint64_t m = in_runs[k]; m; m &= m - 1) {
            const uint32_t w0 = (k * 64 + (uint32_t)__builtin_ctzll(m)) * QSC_LIVE_RUN_WORDS;
            for (uint32_t w = w0; w < std::min<uint32_t>(w0 + QSC_LIVE_RUN_WORDS, words); w++)
               for (uint32_t bits = in[w]; bits; bits &= bits - 1) {
                  const uint32_t name = w * 32 + (uint32_t)__builtin_ctz(bits);
                  if (name && name < count)
                     names.push_back(name);
               }
         }
   }
   return names;
}

/* The first member of s at or after position ip. */
static unsigned lower_member(const struct qsc_merge_set *s, uint32_t ip)
{
   unsigned lo = 0, hi = s->regs_count;
   while (lo < hi) {
      const unsigned mid = (lo + hi) / 2;
      if (s->regs[mid]->instr->ip < ip)
         lo = mid + 1;
      else
         hi = mid;
   }
   return lo;
}

/* Whether the members of a and those of b (at d further) whose ranges
 * overlap are all nested and one value through copies: the only pairs that
 * may interfere are overlapping others. */
static bool overlaps_one_value(const struct qsc_merge_set *a, const struct qsc_merge_set *b, int d)
{
   for (unsigned j = 0; j < b->regs_count; j++) {
      struct qsc_reg *y = b->regs[j];
      const int yo = (int)y->merge_set_offset + d, y_end = yo + (int)qsc_reg_size(y);
      for (unsigned i = 0; i < a->regs_count; i++) {
         struct qsc_reg *x = a->regs[i];
         const int xo = (int)x->merge_set_offset, x_end = xo + (int)qsc_reg_size(x);
         if (!(y_end > xo && x_end > yo))
            continue;
         if (!((xo <= yo && y_end <= x_end) || (yo <= xo && x_end <= y_end)))
            return false;
         const int lo = std::max(xo, yo), hi = std::min(x_end, y_end);
         struct qsc_reg *xv = x, *yv = y;
         unsigned xof = (unsigned)(lo - xo), yof = (unsigned)(lo - yo);
         chase_copies(&xv, &xof, (unsigned)(hi - lo));
         chase_copies(&yv, &yof, (unsigned)(hi - lo));
         if (xv != yv || xof != yof)
            return false;
      }
   }
   return true;
}

/* What sets_interfere answers for two checked sets, from the pairs of one
 * member of each alone: a member of the smaller set against the other set's
 * members live across its definition (found by the block's live names and
 * the block's own members) and against those it dominates (found by the
 * positions of its block's dominance subtree). A pair is tested in the
 * order the whole walk would meet it. -1 when that would take longer than
 * the whole walk. */
static int cross_interfere(struct merge_run &run, struct qsc_merge_set *a, struct qsc_merge_set *b, int d,
                           bool copies)
{
   if (d < 0) {
      std::swap(a, b);
      d = -d;
   }
   if ((a->alignment + d) % b->alignment)
      return 1;
   /* A set of a split's or a collect's pieces usually meets the other only
    * where the two hold one value: then no pair can interfere, whatever is
    * live. The sets of a copy and its source meet in two values. */
   if (!copies && (unsigned long)a->regs_count * b->regs_count <= 64 && overlaps_one_value(a, b, d))
      return 0;
   struct qsc_liveness *live = run.live;
   const bool small_b = b->regs_count <= a->regs_count;
   struct qsc_merge_set *sm = small_b ? b : a, *lg = small_b ? a : b;
   const int sm_off = small_b ? d : 0, lg_off = small_b ? 0 : d;
   long budget = 4 * (long)(a->regs_count + b->regs_count) + 256;
   /* The whole walk meets b's members first among equal positions. */
   const auto before = [&](const struct qsc_reg *s, bool s_in_b, const struct qsc_reg *m) {
      return s_in_b ? s->instr->ip <= m->instr->ip : s->instr->ip < m->instr->ip;
   };
   const auto interferes = [&](struct qsc_reg *s, int so, struct qsc_reg *m, int mo) {
      if (!qsc_block_dominates(s->instr->block, m->instr->block))
         return false;
      const int s_end = so + (int)qsc_reg_size(s), m_end = mo + (int)qsc_reg_size(m);
      if (!(m_end > so && s_end > mo) || !run_live_after(&run, live, s, m->instr))
         return false;
      if ((so <= mo && m_end <= s_end) || (mo <= so && s_end <= m_end)) {
         const int lo = std::max(so, mo), hi = std::min(s_end, m_end);
         struct qsc_reg *sv = s, *mv = m;
         unsigned sof = (unsigned)(lo - so), mof = (unsigned)(lo - mo);
         chase_copies(&sv, &sof, (unsigned)(hi - lo));
         chase_copies(&mv, &mof, (unsigned)(hi - lo));
         if (sv == mv && sof == mof)
            return false;
      }
      return true;
   };
   for (unsigned i = 0; i < sm->regs_count; i++) {
      struct qsc_reg *y = sm->regs[i];
      const int yo = (int)y->merge_set_offset + sm_off;
      const unsigned bi = y->instr->block->index;
      /* Members of the larger set before y that may be live after it: those
       * live into its block here, those defined in it by the walk of its
       * members below. The first look at a block reads every word of its
       * live-in set's non-empty runs. */
      if (!run.names_built[bi]) {
         long runs = 0;
         for (uint32_t k = 0; k < live->run_words; k++)
            runs += __builtin_popcountll(live->live_in_runs[bi][k]);
         budget -= std::min<long>(runs * QSC_LIVE_RUN_WORDS, (long)(live->definitions_count + 31) / 32);
         if (budget < 0)
            return -1;
      }
      const std::vector<uint32_t> &names = block_live_names(run, bi);
      budget -= (long)names.size();
      if (budget < 0)
         return -1;
      /* The members of lg among those names: the members of a checked set
       * are named definitions pointing at it, so when it has fewer of them
       * than the block has live names, each member's bits are tested. Any
       * pair found answers alike. */
      if (lg->regs_count < names.size()) {
         const uint32_t *in = live->live_in[bi];
         for (unsigned k = 0; k < lg->regs_count; k++) {
            struct qsc_reg *x = lg->regs[k];
            if (qsc_live_test(in, x->name) && before(x, !small_b, y) &&
                interferes(x, (int)x->merge_set_offset + lg_off, y, yo))
               return 1;
         }
      } else {
         for (uint32_t n : names) {
            struct qsc_reg *x = live->definitions[n];
            if (in_set(x, lg) && before(x, !small_b, y) && interferes(x, (int)x->merge_set_offset + lg_off, y, yo))
               return 1;
         }
      }
      /* The members are in position order: those of the block the whole
       * walk meets before y end where the ones it meets after y begin. */
      unsigned k = lower_member(lg, run.first_ip[bi]);
      for (; k < lg->regs_count && before(lg->regs[k], !small_b, y); k++) {
         struct qsc_reg *x = lg->regs[k];
         if (--budget < 0)
            return -1;
         if (interferes(x, (int)x->merge_set_offset + lg_off, y, yo))
            return 1;
      }
      /* Members of the larger set that y dominates; a value dead at the end
       * of its block is live in no other block. */
      const uint32_t end = qsc_live_test(live->live_out[bi], y->name) ? run.subtree_end[bi] : run.end_ip[bi];
      for (; k < lg->regs_count && lg->regs[k]->instr->ip < end; k++) {
         struct qsc_reg *x = lg->regs[k];
         if (--budget < 0)
            return -1;
         if (before(y, small_b, x) && interferes(y, yo, x, (int)x->merge_set_offset + lg_off))
            return 1;
      }
   }
   return 0;
}

static bool positions_sorted(const struct qsc_merge_set *s)
{
   for (unsigned i = 1; i < s->regs_count; i++)
      if (s->regs[i]->instr->ip < s->regs[i - 1]->instr->ip)
         return false;
   return true;
}

/* merge_sets of a smaller set a into a set b of this run, both in position
 * order: a takes b's array over and a's members are merged into it from the
 * back, which gives the order of the merge from the front (equal positions:
 * a's first) without copying the larger set each time a chain of values
 * defined after it joins it. */
static void merge_into_larger(struct qsc_merge_set *a, struct qsc_merge_set *b, int d)
{
   const unsigned na = a->regs_count, nb = b->regs_count, n = na + nb;
   for (unsigned i = 0; i < nb; i++) {
      b->regs[i]->merge_set_offset += d;
      b->regs[i]->merge_set = a;
   }
   struct qsc_reg **regs = b->regs;
   unsigned cap = std::max(b->regs_capacity, nb);
   if (cap < n) {
      cap = std::max(2 * n, 8u);
      regs = merge_regs_array(b, cap);
      memcpy(regs, b->regs, nb * sizeof(*regs));
   }
   for (unsigned i = na, j = nb, k = n; i > 0;) {
      if (j > 0 && !def_before(regs[j - 1], a->regs[i - 1]))
         regs[--k] = regs[--j];
      else
         regs[--k] = a->regs[--i];
   }
   for (unsigned i = 0; i < na; i++)
      a->regs[i]->merge_set = a;
   a->regs = regs;
   a->regs_capacity = cap;
   a->regs_count = n;
   a->alignment = std::max(a->alignment, b->alignment);
   a->size = (uint16_t)std::max<int>(a->size, b->size + d);
}

/* Room for n members in a's array, its members kept. */
static void reserve_regs(struct qsc_merge_set *a, unsigned n)
{
   if (a->regs_capacity >= n)
      return;
   const unsigned cap = std::max(2 * n, 8u);
   struct qsc_reg **regs = merge_regs_array(a, cap);
   memcpy(regs, a->regs, a->regs_count * sizeof(*regs));
   a->regs = regs;
   a->regs_capacity = cap;
}

static void merge_sets(struct merge_run *run, struct qsc_merge_set *a, struct qsc_merge_set *b, int d)
{
   if (d < 0) {
      std::swap(a, b);
      d = -d;
   }
   const unsigned n = a->regs_count + b->regs_count;
   /* A set of this run has its members in order and pointing at it. */
   const bool own = run && a->checked == run->epoch;
   if (own && a->regs_count && b->regs_count && !def_before(b->regs[0], a->regs[a->regs_count - 1])) {
      /* b follows a: the merge below would append it. */
      reserve_regs(a, n);
      memcpy(a->regs + a->regs_count, b->regs, b->regs_count * sizeof(*b->regs));
   } else if (own && b->regs_count <= a->regs_count && positions_sorted(b)) {
      /* A few values defined among a's members (a collect's sources): merged
       * into a's array from the back, in the order of the merge from the
       * front, without a new array for every one. */
      reserve_regs(a, n);
      struct qsc_reg **regs = a->regs;
      for (unsigned i = a->regs_count, j = b->regs_count, k = n; j > 0;) {
         if (i > 0 && def_before(b->regs[j - 1], regs[i - 1]))
            regs[--k] = regs[--i];
         else
            regs[--k] = b->regs[--j];
      }
   } else if (run && b->checked == run->epoch && a->regs_count <= b->regs_count && (own || positions_sorted(a))) {
      merge_into_larger(a, b, d);
      return;
   } else {
      const unsigned cap = std::max(n, 8u);
      struct qsc_reg **regs = merge_regs_array(a, cap);
      unsigned ia = 0, ib = 0, k = 0;
      while (ia < a->regs_count || ib < b->regs_count) {
         if (ia >= a->regs_count || (ib < b->regs_count && def_before(b->regs[ib], a->regs[ia])))
            regs[k++] = b->regs[ib++];
         else
            regs[k++] = a->regs[ia++];
      }
      a->regs = regs;
      a->regs_capacity = cap;
   }
   for (unsigned i = 0; i < b->regs_count; i++) {
      b->regs[i]->merge_set_offset += d;
      b->regs[i]->merge_set = a;
   }
   a->regs_count = n;
   if (!own)
      for (unsigned i = 0; i < n; i++)
         a->regs[i]->merge_set = a;
   a->alignment = std::max(a->alignment, b->alignment);
   a->size = (uint16_t)std::max<int>(a->size, b->size + d);
}

/* copies: b is a copy of a or a's source, as of a phi or parallel copy. */
static void try_merge(struct qsc_liveness *live, struct merge_run *run, struct qsc_reg *a, struct qsc_reg *b, int o,
                      bool copies = false)
{
   if (!a->instr || !b->instr)
      return;
   struct merge_set_piece pa, pb;
   struct qsc_merge_set *sa = get_merge_set(a, &pa), *sb = get_merge_set(b, &pb);
   if (sa == sb)
      return;
   const int d = o + (int)a->merge_set_offset - (int)b->merge_set_offset;
   bool checked = false;
   if (live) {
      int r = -1;
      checked = run && set_checked(*run, sa) && set_checked(*run, sb);
      if (checked)
         r = cross_interfere(*run, sa, sb, d, copies);
      if (r < 0)
         r = sets_interfere(live, run, sa, sb, d);
      if (r)
         return;
   }
   /* The set kept is the one merge_sets keeps; the other may stay a piece. */
   if (d < 0)
      sb = keep_merge_set(sb, &pb);
   else
      sa = keep_merge_set(sa, &pa);
   struct qsc_merge_set *kept = d < 0 ? sb : sa;
   merge_sets(run, sa, sb, d);
   if (!run || !live) {
      kept->checked = 0;
   } else if (!checked) {
      bool ok = positions_sorted(kept);
      for (unsigned i = 0; ok && i < kept->regs_count; i++)
         ok = member_ok(*run, kept->regs[i]);
      kept->checked = ok ? run->epoch : 0;
   } else {
      kept->checked = run->epoch;
   }
}

void qsc_force_merge(struct qsc_reg *a, struct qsc_reg *b, int offset) { try_merge(NULL, NULL, a, b, offset); }

static void coalesce(struct qsc_liveness *live, struct merge_run *run, struct qsc_instr *instr)
{
   switch (instr->opc) {
   case OPC_META_PARALLEL_COPY:
      for (unsigned i = 0; i < instr->num_dsts && i < instr->num_srcs; i++)
         if ((instr->srcs[i]->flags & QSC_REG_SSA) && instr->srcs[i]->def)
            try_merge(live, run, instr->dsts[i], instr->srcs[i]->def, 0, true);
      break;
   case OPC_META_COLLECT: {
      unsigned off = 0;
      for (unsigned s = 0; s < instr->num_srcs; s++) {
         struct qsc_reg *src = instr->srcs[s];
         if ((src->flags & QSC_REG_SSA) && src->def)
            try_merge(live, run, instr->dsts[0], src->def, (int)off);
         off += (src->flags & QSC_REG_HALF) ? 1 : 2;
      }
      break;
   }
   case OPC_META_SPLIT: {
      struct qsc_reg *dst = instr->dsts[0];
      if ((dst->flags & QSC_REG_SSA) && instr->srcs[0]->def)
         try_merge(live, run, instr->srcs[0]->def, dst, instr->split.off * (int)qsc_reg_elem_size(dst));
      break;
   }
   default:
      break;
   }
}

void qsc_aggressive_coalesce(struct qsc_liveness *live, struct qsc_instr *instr) { coalesce(live, NULL, instr); }

static void coalesce_rpt(struct qsc_liveness *live, struct merge_run *run, struct qsc_instr *first)
{
   struct qsc_reg *fdst = first->num_dsts ? first->dsts[0] : NULL;
   int dst_off = 0;
   /* Offsets of each source's set, on the stack for the usual few sources. */
   int few[8] = {};
   std::vector<int> many;
   int *src_off = few;
   if (first->num_srcs > 8) {
      many.assign(first->num_srcs, 0);
      src_off = many.data();
   }
   for (struct qsc_instr *m = first->rpt_next; m; m = m->rpt_next) {
      if (fdst && m->num_dsts && (m->dsts[0]->flags & QSC_REG_SSA)) {
         dst_off += (int)qsc_reg_elem_size(fdst);
         try_merge(live, run, fdst, m->dsts[0], dst_off);
      }
      for (unsigned j = 0; j < first->num_srcs && j < m->num_srcs; j++) {
         struct qsc_reg *fs = first->srcs[j], *ms = m->srcs[j];
         if (!fs || !ms || !(fs->flags & QSC_REG_SSA) || !(ms->flags & QSC_REG_SSA) || !fs->def || !ms->def ||
             fs->def == ms->def)
            continue;
         src_off[j] += (int)qsc_reg_elem_size(fs->def);
         try_merge(live, run, fs->def, ms->def, src_off[j]);
      }
   }
}

static void index_dst(struct qsc_liveness *live, struct qsc_reg *dst, uint32_t *counter)
{
   if (dst->merge_set) {
      if (dst->merge_set->interval_start == ~0u) {
         dst->merge_set->interval_start = *counter;
         *counter += dst->merge_set->size;
      }
      dst->interval_start = dst->merge_set->interval_start + dst->merge_set_offset;
   } else {
      dst->interval_start = *counter;
      *counter += qsc_reg_size(dst);
   }
   dst->interval_end = dst->interval_start + qsc_reg_size(dst);
   (void)live;
}

void qsc_merge_regs(struct qsc_liveness *live, struct qsc_ir *ir)
{
   merge_run run_state;
   struct merge_run *run = merge_run_init(run_state, live, ir) ? &run_state : NULL;
   qsc_foreach_block (block, &ir->blocks) {
      qsc_foreach_instr (phi, &block->instr_list) {
         if (phi->opc != OPC_META_PHI)
            break;
         if (!(phi->dsts[0]->flags & QSC_REG_SSA))
            continue;
         for (unsigned s = 0; s < phi->num_srcs; s++)
            if (phi->srcs[s] && phi->srcs[s]->def)
               try_merge(live, run, phi->dsts[0], phi->srcs[s]->def, 0, true);
      }
   }
   /* Most instructions are neither copies nor repeat groups: the tests are
    * made here, not by a call for each. */
   qsc_foreach_block (block, &ir->blocks)
      qsc_foreach_instr (instr, &block->instr_list)
         if (instr->opc == OPC_META_PARALLEL_COPY || instr->opc == OPC_META_COLLECT || instr->opc == OPC_META_SPLIT)
            coalesce(live, run, instr);
   qsc_foreach_block (block, &ir->blocks)
      qsc_foreach_instr (instr, &block->instr_list)
         if (qsc_instr_is_first_rpt(instr))
            coalesce_rpt(live, run, instr);

   uint32_t counter = 0;
   qsc_foreach_block (block, &ir->blocks)
      qsc_foreach_instr (instr, &block->instr_list)
         for (unsigned d = 0; d < instr->num_dsts; d++)
            index_dst(live, instr->dsts[d], &counter);
   live->interval_offset = counter;
}

void qsc_update_merge_sets_index(struct qsc_liveness *live, struct qsc_ir *ir)
{
   uint32_t counter = live->interval_offset;
   qsc_foreach_block (block, &ir->blocks)
      qsc_foreach_instr (instr, &block->instr_list)
         for (unsigned d = 0; d < instr->num_dsts; d++) {
            struct qsc_reg *dst = instr->dsts[d];
            if (dst->interval_start == 0 && dst->interval_end == 0)
               index_dst(live, dst, &counter);
         }
   live->interval_offset = counter;
}

namespace {

/* The shared registers leave SSA as the naming walk reaches them; when
 * nothing is coalesced after, the destinations the shared pass made are
 * indexed there too, in the same order as qsc_update_merge_sets_index. */
struct unshare_prep {
   uint32_t *counter;
   bool index;
   void instr(struct qsc_instr *i) const
   {
      /* The ends are read once: a register's write could, for the compiler,
       * change the instruction's counts. */
      for (struct qsc_reg **r = i->srcs, **e = r + i->num_srcs; r != e; r++) {
         struct qsc_reg *src = *r;
         if (src && (src->flags & QSC_REG_SHARED)) {
            src->flags &= ~QSC_REG_SSA;
            src->def = nullptr;
         }
      }
   }
   void dst(struct qsc_reg *d) const
   {
      if (d->flags & QSC_REG_SHARED)
         d->flags &= ~QSC_REG_SSA;
      if (index && d->interval_start == 0 && d->interval_end == 0)
         index_dst(nullptr, d, counter);
   }
};

} // namespace

struct qsc_liveness *qsc_calc_liveness_unshared(void *mem_ctx, struct qsc_ir *ir, uint32_t interval_offset,
                                                bool index_new, struct qsc_liveness *reuse)
{
   uint32_t counter = interval_offset;
   struct qsc_liveness *live = calc_ra_liveness(mem_ctx, ir, unshare_prep{&counter, index_new}, reuse);
   live->interval_offset = counter;
   return live;
}

void qsc_index_instrs_for_merge_sets(struct qsc_ir *ir)
{
   if (qsc_list_is_empty(&ir->blocks))
      return;
   struct qsc_block *first = qsc_container_of(ir->blocks.next, struct qsc_block, node);
   unsigned ip = 0;
   std::vector<struct qsc_block *> stack = {first};
   while (!stack.empty()) {
      struct qsc_block *b = stack.back();
      stack.pop_back();
      qsc_foreach_instr (instr, &b->instr_list)
         instr->ip = ip++;
      for (uint32_t i = b->dominated_count; i-- > 0;)
         stack.push_back(b->dominated[i]);
   }
}
