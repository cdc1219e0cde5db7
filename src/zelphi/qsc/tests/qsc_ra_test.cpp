/* Dominance, liveness, merge sets, the register allocator with its predicate
 * file, and copy lowering, on hand-built back-end IR. Every allocated program
 * passes the allocation checker. */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <random>
#include <set>
#include <vector>

#include "util/ralloc.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_context.h"
#include "zelphi/qsc/qsc_encode.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_ra.h"
#include "zelphi/qsc/qsc_ra_shared.h"
#include "qsc_backend_test_util.h"
#include "qsc_ra_check.h"
#include "qsc_ssa_verify.h"

namespace qsc_ra_test {

namespace {

struct Ra : QscIrFixture {
   QscRaChecker checker;
   void *mem = ralloc_context(nullptr);
   ~Ra() { ralloc_free(mem); }

   /* The allocator's liveness of the IR as it stands. */
   qsc_liveness *liveness() { return qsc_calc_liveness_for(mem, ir, ra_reg_is_src, ra_reg_is_dst); }
   /* Liveness and merge sets, as the allocator builds them first. */
   qsc_liveness *merge()
   {
      qsc_calc_dominance(ir);
      qsc_liveness *l = liveness();
      qsc_index_instrs_for_merge_sets(ir);
      qsc_merge_regs(l, ir);
      return l;
   }

   /* The allocator runs here without the compile entry, which forgets the
    * last refused variant: a variant made at a refused one's address would
    * have its refusal taken as already logged. */
   Ra(uint32_t gpu, uint64_t chip, zuna_shader_stage stage = ZUNA_SHADER_FRAGMENT) : QscIrFixture(gpu, chip, stage)
   {
      qsc_refusal_reset();
   }
   Ra() : Ra(QSC_GEN6) {}

   static qsc_reg *def(qsc_instr *i, unsigned flags = 0, unsigned wrmask = 1)
   {
      qsc_reg *d = qsc_dst_create(i, QSC_REGID_INVALID, QSC_REG_SSA | flags);
      d->instr = i;
      d->wrmask = (uint16_t)wrmask;
      return d;
   }
   static qsc_reg *use(qsc_instr *i, qsc_reg *d, unsigned extra = 0)
   {
      qsc_reg *s = qsc_src_create(i, QSC_REGID_INVALID,
                                  QSC_REG_SSA | extra | (d->flags & (QSC_REG_HALF | QSC_REG_SHARED | QSC_REG_PREDICATE)));
      s->def = d;
      s->wrmask = d->wrmask;
      return s;
   }
   /* A value computed from an immediate: nothing to read. */
   static qsc_reg *imm(qsc_block *b, uint32_t value, unsigned flags = 0)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_MOV, 1, 1);
      const bool half = flags & QSC_REG_HALF;
      i->cat1.from_type = i->cat1.to_type = half ? QSC_TYPE_U16 : QSC_TYPE_U32;
      qsc_reg *d = def(i, flags);
      qsc_src_create(i, 0, QSC_REG_IMMED | (flags & QSC_REG_HALF))->uim_val = value;
      return d;
   }
   static qsc_reg *alu(qsc_block *b, uint32_t opc, std::initializer_list<qsc_reg *> srcs, unsigned flags = 0)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, opc, 1, (unsigned)srcs.size());
      qsc_reg *d = def(i, flags);
      for (qsc_reg *s : srcs)
         use(i, s);
      return d;
   }
   static qsc_reg *add(qsc_block *b, qsc_reg *x, qsc_reg *y)
   {
      return alu(b, OPC_ADD_U, {x, y}, x->flags & (QSC_REG_HALF | QSC_REG_SHARED));
   }
   static qsc_reg *collect(qsc_block *b, std::initializer_list<qsc_reg *> srcs)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_META_COLLECT, 1, (unsigned)srcs.size());
      const unsigned flags = (*srcs.begin())->flags & (QSC_REG_HALF | QSC_REG_SHARED);
      qsc_reg *d = def(i, flags, (1u << srcs.size()) - 1);
      for (qsc_reg *s : srcs)
         use(i, s);
      return d;
   }
   static qsc_reg *split(qsc_block *b, qsc_reg *vec, int off)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_META_SPLIT, 1, 1);
      qsc_reg *d = def(i, vec->flags & (QSC_REG_HALF | QSC_REG_SHARED));
      use(i, vec)->wrmask = vec->wrmask;
      i->split.off = off;
      return d;
   }
   static qsc_reg *phi(qsc_block *b, std::initializer_list<qsc_reg *> srcs, unsigned flags = 0)
   {
      qsc_instr *i = qsc_instr_create_at(qsc_before_block(b), OPC_META_PHI, 1, (unsigned)srcs.size());
      qsc_instr *last = qsc_block_get_last_phi(b);
      if (last && last != i) {
         qsc_list_del(&i->node);
         qsc_list_add_after(&i->node, &last->node);
      }
      qsc_reg *d = def(i, flags);
      for (qsc_reg *s : srcs)
         if (s)
            use(i, s);
         else
            qsc_src_create(i, QSC_REGID_INVALID, QSC_REG_SSA);
      return d;
   }
   /* Fills the source a phi left open (a back edge's value). */
   static void phi_src(qsc_reg *phi, unsigned n, qsc_reg *value)
   {
      qsc_reg *s = phi->instr->srcs[n];
      s->flags = QSC_REG_SSA | (value->flags & QSC_REG_HALF);
      s->def = value;
      s->wrmask = value->wrmask;
   }
   static qsc_instr *end(qsc_block *b, std::initializer_list<qsc_reg *> srcs)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_END, 0, (unsigned)srcs.size());
      for (qsc_reg *s : srcs)
         use(i, s);
      return i;
   }
   static void jump(qsc_block *b, qsc_block *to)
   {
      qsc_instr_create_at_end(b, OPC_JUMP, 0, 0);
      edge(b, 0, to);
   }
   /* A branch on a predicate computed here from x. */
   static void branch(qsc_block *b, qsc_reg *x, qsc_block *t, qsc_block *f)
   {
      qsc_reg *p = alu(b, OPC_CMPS_S, {x, x}, QSC_REG_PREDICATE);
      qsc_instr *br = qsc_instr_create_at_end(b, OPC_BR, 0, 1);
      use(br, p);
      edge(b, 0, t);
      edge(b, 1, f);
      b->divergent_branch = true;
   }

   /* b0 branches on a value to b1 (jumping to b3) and b2 (falling through). */
   std::vector<qsc_block *> diamond()
   {
      auto b = blocks(4);
      branch(b[0], imm(b[0], 1), b[1], b[2]);
      return b;
   }
   static void join(const std::vector<qsc_block *> &b)
   {
      jump(b[1], b[3]);
      edge(b[2], 0, b[3]);
   }

   /* Allocates with the checker around it. */
   void allocate(bool expect_ok = true)
   {
      checker.record(ir, dev.compiler->shared_half_full_regs);
      int r = qsc_ra(v);
      if (!expect_ok) {
         EXPECT_NE(r, 0);
         return;
      }
      ASSERT_EQ(r, 0);
      EXPECT_EQ(checker.check(ir), "");
   }
   void dump()
   {
      qsc_foreach_block (bb, &ir->blocks) {
         char *t = qsc_block_print_text(bb);
         printf("%s\n", t);
         free(t);
      }
   }
   unsigned count(uint32_t opc)
   {
      unsigned n = 0;
      qsc_foreach_block (b, &ir->blocks)
         qsc_foreach_instr (i, &b->instr_list)
            n += i->opc == opc;
      return n;
   }
};

/* ------------------------------------------------------------------------ */
/* Dominance and liveness                                                   */

TEST(QscRaLiveness, OneBlock)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *a = Ra::imm(b, 1);
   Ra::end(b, {a});
   qsc_calc_dominance(r.ir);
   EXPECT_EQ(b->idom, nullptr);
   EXPECT_EQ(b->dom_pre, 0u);
   EXPECT_EQ(b->dom_post, 1u);
   EXPECT_EQ(qsc_dominance_lca(nullptr, b), b);
   qsc_liveness *l = r.liveness();
   EXPECT_EQ(l->definitions_count, 2u);
   EXPECT_FALSE(qsc_live_test(l->live_in[0], 1));
   EXPECT_FALSE(qsc_live_test(l->live_out[0], 1));
}

TEST(QscRaLiveness, KillMarksAndUnused)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *a = Ra::imm(b, 1);
   qsc_reg *dead = Ra::imm(b, 2);
   qsc_reg *s = Ra::alu(b, OPC_ADD_U, {a, a});
   Ra::end(b, {s});
   r.liveness();
   qsc_instr *add = s->instr;
   EXPECT_TRUE(add->srcs[0]->flags & QSC_REG_KILL);
   EXPECT_TRUE(add->srcs[1]->flags & QSC_REG_KILL);
   EXPECT_TRUE(add->srcs[0]->flags & QSC_REG_FIRST_KILL);
   EXPECT_FALSE(add->srcs[1]->flags & QSC_REG_FIRST_KILL);
   EXPECT_TRUE(dead->flags & QSC_REG_UNUSED);
   EXPECT_NE(dead->name, 0u);
   EXPECT_FALSE(a->flags & QSC_REG_UNUSED);
}

/* An instruction reading values twice over, some of them live below it:
 * every read of a value dead below is killed, the first alone first killed,
 * in an instruction of few sources and in one of many. */
TEST(QscRaLiveness, RepeatedReadsKilledAfterTheFirst)
{
   for (unsigned count : {3u, 8u, 9u, 40u}) {
      Ra r;
      qsc_block *b = r.block();
      std::vector<qsc_reg *> v;
      for (unsigned k = 0; k < count; k++)
         v.push_back(Ra::imm(b, k));
      /* Each value, then every third again, then every second again. */
      std::vector<qsc_reg *> reads(v);
      for (unsigned k = 0; k < count; k += 3)
         reads.push_back(v[k]);
      for (unsigned k = 0; k < count; k += 2)
         reads.push_back(v[k]);
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_ADD_U, 1, (unsigned)reads.size());
      qsc_reg *d = Ra::def(i);
      for (qsc_reg *x : reads)
         Ra::use(i, x);
      /* Every fifth value is read below. */
      std::vector<qsc_reg *> later = {d};
      for (unsigned k = 0; k < count; k += 5)
         later.push_back(v[k]);
      qsc_instr *e = qsc_instr_create_at_end(b, OPC_END, 0, (unsigned)later.size());
      for (qsc_reg *x : later)
         Ra::use(e, x);
      r.liveness();
      for (unsigned s = 0; s < i->num_srcs; s++) {
         const unsigned k = (unsigned)(std::find(v.begin(), v.end(), reads[s]) - v.begin());
         const bool dead = k % 5 != 0;
         const bool first = std::find(reads.begin(), reads.begin() + s, reads[s]) == reads.begin() + s;
         EXPECT_EQ((i->srcs[s]->flags & QSC_REG_KILL) != 0, dead) << count << " values, source " << s;
         EXPECT_EQ((i->srcs[s]->flags & QSC_REG_FIRST_KILL) != 0, dead && first) << count << " values, source " << s;
      }
   }
}

// b0 -> b1 / b2 -> b3 with a phi in b3.
TEST(QscRaLiveness, PhiSourcesLiveOutOfTheirPredecessorOnly)
{
   Ra r;
   auto b = r.diamond();
   qsc_reg *t = Ra::imm(b[1], 2);
   qsc_reg *f = Ra::imm(b[2], 3);
   Ra::join(b);
   qsc_reg *p = Ra::phi(b[3], {t, f});
   Ra::end(b[3], {p});
   qsc_liveness *l = r.liveness();
   EXPECT_TRUE(qsc_live_test(l->live_out[1], t->name));
   EXPECT_FALSE(qsc_live_test(l->live_out[2], t->name));
   EXPECT_TRUE(qsc_live_test(l->live_out[2], f->name));
   EXPECT_FALSE(qsc_live_test(l->live_in[3], t->name));
   EXPECT_FALSE(qsc_live_test(l->live_in[3], f->name));
   EXPECT_FALSE(qsc_live_test(l->live_in[1], t->name));
}

TEST(QscRaLiveness, SharedValueLiveOutOfPhysicalPredecessor)
{
   Ra r;
   auto b = r.blocks(4);
   qsc_reg *x = Ra::imm(b[0], 1);
   qsc_reg *u = Ra::imm(b[0], 7, QSC_REG_SHARED);
   Ra::branch(b[0], x, b[1], b[2]);
   Ra::jump(b[1], b[3]);
   Ra::jump(b[2], b[3]);
   Ra::end(b[3], {u});
   qsc_block *extra = r.block(); /* physical-only predecessor of b3 */
   Ra::jump(extra, b[3]);
   b[3]->preds_count--; /* keep the edge physical only */
   extra->succs[0] = nullptr;
   qsc_block_link_physical(extra, b[3]);
   qsc_liveness *l = r.liveness();
   EXPECT_TRUE(qsc_live_test(l->live_out[extra->index], u->name));
   EXPECT_FALSE(qsc_live_test(l->live_out[extra->index], x->name));
}

/* The walk of a live set steps through runs of eight words two at a time:
 * names at word and run edges, in a short tail and past count come out as a
 * name-by-name reading gives them. */
TEST(QscRaLiveness, SetWalkMatchesNameByName)
{
   std::mt19937 rng(7);
   for (uint32_t count : {1u, 31u, 32u, 33u, 255u, 256u, 257u, 300u, 520u}) {
      const uint32_t words = (count + 31) / 32 + 1;
      for (int trial = 0; trial < 40; trial++) {
         std::vector<uint32_t> set(words, 0);
         const uint32_t edges[] = {0, 1, 31, 32, 63, 64, 65, 255, 256, 257, count - 1, count, count + 1};
         for (uint32_t n : edges)
            if (n < words * 32 && (rng() & 1))
               set[n / 32] |= 1u << (n % 32);
         for (int k = rng() % 6; k-- > 0;) {
            const uint32_t n = rng() % (words * 32);
            set[n / 32] |= 1u << (n % 32);
         }
         std::vector<uint32_t> want, got;
         for (uint32_t n = 1; n < count; n++)
            if (qsc_live_test(set.data(), n))
               want.push_back(n);
         qsc_live_foreach(set.data(), count, [&](uint32_t n) { got.push_back(n); });
         ASSERT_EQ(got, want) << "count " << count << ", trial " << trial;
      }
   }
}

/* A program of thousands of names keeps its sets only in the runs of words
 * that may hold one: a loop with a phi, values read across it and after it,
 * gives the sets of a plain sweep to a fixed point, and the walk of each set
 * by its runs gives every name it holds. */
TEST(QscRaLiveness, LargeProgramSetsMatchPlainSweep)
{
   Ra r;
   auto b = r.blocks(4);
   const unsigned n = 2400;
   std::vector<qsc_reg *> v;
   for (unsigned k = 0; k < n; k++)
      v.push_back(Ra::imm(b[0], k));
   Ra::jump(b[0], b[1]);
   qsc_reg *p = Ra::phi(b[1], {v[5], nullptr});
   qsc_reg *h = Ra::add(b[1], p, v[300]);
   Ra::branch(b[1], h, b[2], b[3]);
   qsc_reg *w = Ra::add(b[2], p, v[2000]);
   for (unsigned k = 17; k < n; k += 257)
      w = Ra::add(b[2], w, v[k]);
   /* dead values, so that the back edge's phi source is alone in its run */
   for (unsigned k = 0; k < 300; k++)
      Ra::imm(b[2], k);
   w = Ra::add(b[2], w, w);
   Ra::jump(b[2], b[1]);
   Ra::phi_src(p, 1, w);
   Ra::end(b[3], {p, v[n - 1], v[1000], h});
   qsc_liveness *l = r.liveness();
   ASSERT_GE(l->definitions_count, 64u * 32u);

   const uint32_t count = l->definitions_count;
   std::vector<std::vector<bool>> in(b.size(), std::vector<bool>(count)), out = in;
   for (bool changed = true; changed;) {
      changed = false;
      for (unsigned bi = (unsigned)b.size(); bi-- > 0;) {
         std::vector<bool> live = out[bi];
         qsc_foreach_instr_rev (i, &b[bi]->instr_list) {
            for (unsigned d = 0; d < i->num_dsts; d++)
               if (i->dsts[d]->name && i->dsts[d]->name < count)
                  live[i->dsts[d]->name] = false;
            if (i->opc == OPC_META_PHI)
               continue;
            for (unsigned s = 0; s < i->num_srcs; s++)
               if (i->srcs[s]->def && i->srcs[s]->def->name < count)
                  live[i->srcs[s]->def->name] = true;
         }
         in[bi] = live;
         for (uint32_t k = 0; k < b[bi]->preds_count; k++) {
            const unsigned pi = b[bi]->preds[k]->index;
            std::vector<bool> grown = out[pi];
            for (uint32_t x = 1; x < count; x++)
               grown[x] = grown[x] || live[x];
            qsc_foreach_instr (phi, &b[bi]->instr_list)
               if (phi->opc == OPC_META_PHI && phi->srcs[k]->def)
                  grown[phi->srcs[k]->def->name] = true;
            if (grown != out[pi]) {
               out[pi] = grown;
               changed = true;
            }
         }
      }
   }
   for (unsigned bi = 0; bi < b.size(); bi++) {
      std::vector<uint32_t> want_in, want_out, got_in, got_out;
      for (uint32_t x = 1; x < count; x++) {
         EXPECT_EQ(qsc_live_test(l->live_in[bi], x), in[bi][x]) << "block " << bi << ", name " << x;
         EXPECT_EQ(qsc_live_test(l->live_out[bi], x), out[bi][x]) << "block " << bi << ", name " << x;
         if (in[bi][x])
            want_in.push_back(x);
         if (out[bi][x])
            want_out.push_back(x);
      }
      qsc_live_in_foreach(l, bi, [&](uint32_t x) { got_in.push_back(x); });
      qsc_live_out_foreach(l, bi, [&](uint32_t x) { got_out.push_back(x); });
      EXPECT_EQ(got_in, want_in) << "block " << bi;
      EXPECT_EQ(got_out, want_out) << "block " << bi;
   }
   EXPECT_TRUE(qsc_live_test(l->live_out[2], w->name));
   EXPECT_TRUE(qsc_live_test(l->live_in[2], v[n - 1]->name));
}

/* The liveness after the shared pass takes over the sets of the one before,
 * emptying only the runs of words that one wrote (or, for a small program,
 * the whole piece): with the shared values, live across a loop, leaving the
 * sets and every later name moving down, the sets must be those of a fresh
 * piece, in a large program and a small one. */
TEST(QscRaLiveness, UnsharedLivenessReusesEarlierSets)
{
   const auto build = [](Ra &r, unsigned n) {
      auto b = r.blocks(4);
      std::vector<qsc_reg *> v;
      for (unsigned k = 0; k < n; k++)
         v.push_back(Ra::imm(b[0], k, k % 3 == 0 ? (unsigned)QSC_REG_SHARED : 0u));
      Ra::jump(b[0], b[1]);
      qsc_reg *p = Ra::phi(b[1], {v[1], nullptr});
      qsc_reg *h = Ra::add(b[1], p, v[2]);
      Ra::branch(b[1], h, b[2], b[3]);
      qsc_reg *w = Ra::add(b[2], p, v[4]);
      for (unsigned k = 0; k < n; k += 7)
         w = Ra::add(b[2], w, v[k]);
      qsc_reg *s = v[0];
      for (unsigned k = 3; k < n; k += 5 * 3)
         s = Ra::add(b[2], s, v[k]);
      Ra::jump(b[2], b[1]);
      Ra::phi_src(p, 1, w);
      Ra::end(b[3], {p, v[n - 1], v[n / 2], h, s});
   };
   for (unsigned n : {3600u, 60u}) {
      SCOPED_TRACE(n);
      Ra r[2];
      for (Ra &x : r)
         build(x, n);
      qsc_liveness *before = r[0].liveness();
      ASSERT_EQ(before->definitions_count >= 64 * 32, n > 1000);
      uint32_t *const out = before->live_out[0], *const in = before->live_in[0];
      qsc_liveness *got = qsc_calc_liveness_unshared(r[0].mem, r[0].ir, 0, true, before);
      qsc_liveness *want = qsc_calc_liveness_unshared(r[1].mem, r[1].ir, 0, true);
      ASSERT_EQ(want->definitions_count >= 64 * 32, n > 1000);
      EXPECT_EQ(got->live_out[0], out);
      EXPECT_EQ(got->live_in[0], in);
      ASSERT_EQ(got->definitions_count, want->definitions_count);
      ASSERT_LT(got->definitions_count, before->definitions_count);
      ASSERT_EQ(got->block_count, want->block_count);
      for (unsigned bi = 0; bi < got->block_count; bi++) {
         std::vector<uint32_t> got_in, want_in, got_out, want_out;
         qsc_live_in_foreach(got, bi, [&](uint32_t x) { got_in.push_back(x); });
         qsc_live_in_foreach(want, bi, [&](uint32_t x) { want_in.push_back(x); });
         qsc_live_out_foreach(got, bi, [&](uint32_t x) { got_out.push_back(x); });
         qsc_live_out_foreach(want, bi, [&](uint32_t x) { want_out.push_back(x); });
         EXPECT_EQ(got_in, want_in) << "block " << bi;
         EXPECT_EQ(got_out, want_out) << "block " << bi;
         for (uint32_t x = 0; x < (got->definitions_count + 31) / 32 * 32; x++) {
            EXPECT_EQ(qsc_live_test(got->live_in[bi], x), qsc_live_test(want->live_in[bi], x)) << bi << " " << x;
            EXPECT_EQ(qsc_live_test(got->live_out[bi], x), qsc_live_test(want->live_out[bi], x)) << bi << " " << x;
         }
      }
   }
}

TEST(QscRaLiveness, DefLiveAfter)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *a = Ra::imm(b, 1);
   qsc_reg *c = Ra::imm(b, 2);
   qsc_reg *s = Ra::add(b, a, c);
   Ra::end(b, {s, c});
   qsc_liveness *l = r.liveness();
   EXPECT_TRUE(qsc_def_live_after(l, a, c->instr));
   EXPECT_FALSE(qsc_def_live_after(l, a, s->instr));
   EXPECT_TRUE(qsc_def_live_after(l, c, s->instr));
}

/* ------------------------------------------------------------------------ */
/* Merge sets                                                               */

struct MergeCase {
   const char *name;
   unsigned flags;
   unsigned offsets[3];
};

TEST(QscRaMerge, CollectOffsets)
{
   const MergeCase cases[] = {{"full", 0, {0, 2, 4}}, {"half", QSC_REG_HALF, {0, 1, 2}}};
   for (const MergeCase &mc : cases) {
      SCOPED_TRACE(mc.name);
      Ra r;
      qsc_block *b = r.block();
      qsc_reg *x = Ra::imm(b, 1, mc.flags), *y = Ra::imm(b, 2, mc.flags), *z = Ra::imm(b, 3, mc.flags);
      qsc_reg *v = Ra::collect(b, {x, y, z});
      Ra::end(b, {v});
      r.merge();
      ASSERT_NE(v->merge_set, nullptr);
      EXPECT_EQ(x->merge_set, v->merge_set);
      EXPECT_EQ(z->merge_set, v->merge_set);
      EXPECT_EQ(x->merge_set_offset, mc.offsets[0]);
      EXPECT_EQ(y->merge_set_offset, mc.offsets[1]);
      EXPECT_EQ(z->merge_set_offset, mc.offsets[2]);
      EXPECT_EQ(v->merge_set->size, mc.offsets[2] + mc.offsets[1]);
      EXPECT_EQ(v->merge_set->alignment, mc.flags ? 1u : 2u);
      ASSERT_EQ(v->merge_set->regs_count, 4u);
      EXPECT_EQ(v->merge_set->regs[0], x);
      EXPECT_EQ(v->merge_set->regs[3], v);
      EXPECT_EQ(y->interval_start, v->interval_start + mc.offsets[1]);
      }
}

TEST(QscRaMerge, SplitAndInterference)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *x = Ra::imm(b, 1), *y = Ra::imm(b, 2), *z = Ra::imm(b, 3);
   qsc_reg *v = Ra::collect(b, {x, y, z});
   qsc_reg *s2 = Ra::split(b, v, 2);
   /* w is live together with x and overlaps it in a collect: not merged;
    * s2 traces back to z itself: merged. */
   qsc_reg *w = Ra::imm(b, 4);
   qsc_reg *v2 = Ra::collect(b, {w, y});
   Ra::end(b, {v, s2, v2, x});
   r.merge();
   EXPECT_EQ(s2->merge_set, v->merge_set);
   EXPECT_EQ(s2->merge_set_offset, 4u);
   EXPECT_NE(w->merge_set, x->merge_set);
}

/* y, defined a block above, is read by the collect after q, which the set
 * met first puts under y's place: the check must look past y's own block. */
TEST(QscRaMerge, ValueLiveOutMeetsTheOtherSetBelow)
{
   Ra r;
   auto b = r.blocks(2);
   qsc_reg *y = Ra::imm(b[0], 1);
   Ra::jump(b[0], b[1]);
   qsc_reg *p = Ra::imm(b[1], 2), *q = Ra::imm(b[1], 3);
   qsc_reg *x = Ra::collect(b[1], {p, q});
   qsc_reg *v = Ra::collect(b[1], {x, y});
   Ra::end(b[1], {v});
   r.merge();
   ASSERT_NE(v->merge_set, nullptr);
   EXPECT_EQ(q->merge_set, v->merge_set);
   EXPECT_NE(y->merge_set, v->merge_set);
}

/* As above, with y read in both arms of a diamond: its read after q in b1
 * is found past the later block that also reads it. */
TEST(QscRaMerge, ReadLaterInItsBlockFoundAmongTheBlocksReadingIt)
{
   Ra r;
   auto b = r.blocks(4);
   qsc_reg *y = Ra::imm(b[0], 1);
   Ra::branch(b[0], Ra::imm(b[0], 2), b[1], b[2]);
   qsc_reg *p = Ra::imm(b[1], 3), *q = Ra::imm(b[1], 4);
   qsc_reg *x = Ra::collect(b[1], {p, q});
   qsc_reg *v = Ra::collect(b[1], {x, y});
   qsc_reg *w = Ra::add(b[2], y, y);
   Ra::join(b);
   Ra::end(b[3], {});
   r.merge();
   ASSERT_NE(v->merge_set, nullptr);
   EXPECT_EQ(q->merge_set, v->merge_set);
   EXPECT_NE(y->merge_set, v->merge_set);
   EXPECT_NE(w->name, 0u);
}

/* c = {y, p} puts p's set two units up, where x straddles c's end. x is
 * defined in c's block and, when read in the next block, live out of it but
 * not in: the check must find it among the block's own members. */
TEST(QscRaMerge, ValueLiveOutOfItsOwnBlockOnly)
{
   for (bool read_below : {false, true}) {
      SCOPED_TRACE(read_below);
      Ra r;
      auto b = r.blocks(2);
      qsc_reg *p = Ra::imm(b[0], 1), *q = Ra::imm(b[0], 2);
      qsc_reg *x = Ra::collect(b[0], {p, q});
      qsc_reg *y = Ra::imm(b[0], 3);
      qsc_reg *c = Ra::collect(b[0], {y, p});
      Ra::jump(b[0], b[1]);
      if (read_below)
         Ra::end(b[1], {c, x});
      else
         Ra::end(b[1], {c});
      r.merge();
      ASSERT_NE(c->merge_set, nullptr);
      EXPECT_EQ(y->merge_set, c->merge_set);
      ASSERT_NE(x->merge_set, nullptr);
      EXPECT_EQ(q->merge_set, x->merge_set);
      EXPECT_EQ(x->merge_set == c->merge_set, !read_below);
   }
}

TEST(QscRaMerge, PhiCopiesSkipUndefinedSources)
{
   Ra r;
   auto b = r.diamond();
   qsc_reg *t = Ra::imm(b[1], 2);
   Ra::join(b);
   qsc_reg *p = Ra::phi(b[3], {t, nullptr});
   Ra::end(b[3], {p});
   qsc_create_parallel_copies(r.ir);
   qsc_instr *last1 = qsc_block_get_last_non_terminator(b[1]);
   ASSERT_NE(last1, nullptr);
   EXPECT_EQ(last1->opc, OPC_META_PARALLEL_COPY);
   EXPECT_EQ(p->instr->srcs[0]->def, last1->dsts[0]);
   qsc_instr *last2 = qsc_block_get_first_instr(b[2]);
   EXPECT_EQ(last2, nullptr);
}

/* ------------------------------------------------------------------------ */
/* The allocator                                                            */

TEST(QscRa, StraightLineVectors)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *x = Ra::imm(b, 1), *y = Ra::imm(b, 2), *z = Ra::imm(b, 3);
   qsc_reg *v = Ra::collect(b, {x, y, z});
   qsc_reg *s0 = Ra::split(b, v, 0), *s2 = Ra::split(b, v, 2);
   qsc_reg *sum = Ra::add(b, s0, s2);
   Ra::end(b, {sum, v});
   r.allocate();
   /* the collect was placed inside the values it joins: no moves for it */
   EXPECT_EQ(r.count(OPC_MOV), 3u);
}

TEST(QscRa, CheckerNamesAMissedValue)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *x = Ra::imm(b, 1), *y = Ra::imm(b, 2);
   qsc_reg *s = Ra::add(b, x, y);
   Ra::end(b, {s, x});
   r.allocate();
   s->instr->srcs[1]->num = x->num; /* reads x where y was expected */
   const std::string err = r.checker.check(r.ir);
   EXPECT_NE(err.find("(add.u) source 1"), std::string::npos) << err;
   s->instr->srcs[1]->num = y->num;
   EXPECT_EQ(r.checker.check(r.ir), "");
   /* a write over a value that the end still reads */
   qsc_instr *end = qsc_container_of(b->instr_list.prev, qsc_instr, node);
   ASSERT_NE(end, nullptr);
   qsc_instr *mov = qsc_instr_create_at(qsc_before_instr(end), OPC_MOV, 1, 1);
   qsc_dst_create(mov, x->num, 0);
   qsc_src_create(mov, 0, QSC_REG_IMMED)->uim_val = 3;
   mov->cat1.from_type = mov->cat1.to_type = QSC_TYPE_U32;
   const std::string err2 = r.checker.check(r.ir);
   EXPECT_NE(err2.find("(end) source 1"), std::string::npos) << err2;
   EXPECT_NE(err2.find("last written by mov"), std::string::npos) << err2;
}

TEST(QscRa, TiedDestinationWithLiveSource)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *a = Ra::imm(b, 1), *c = Ra::imm(b, 2);
   qsc_reg *t = Ra::alu(b, OPC_SEL_B32, {a, c, a});
   t->tied = t->instr->srcs[0];
   t->instr->srcs[0]->tied = t;
   Ra::end(b, {t, a});
   r.allocate();
   EXPECT_NE(t->num, a->num);
   EXPECT_EQ(r.count(OPC_MOV), 3u); /* two immediates and the copy of the tied source */
}

TEST(QscRa, PrecolouredInputsKept)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_instr *in = qsc_instr_create_at_end(b, OPC_META_INPUT, 1, 0);
   qsc_reg *i0 = Ra::def(in);
   i0->num = QSC_REG_NUM(0, 1);
   qsc_reg *x = Ra::imm(b, 5);
   qsc_reg *s = Ra::add(b, x, i0);
   Ra::end(b, {s, x});
   r.allocate();
   EXPECT_EQ(i0->num, QSC_REG_NUM(0, 1));
   EXPECT_NE(x->num, QSC_REG_NUM(0, 1));
}

TEST(QscRa, DiamondAndLoop)
{
   Ra r;
   auto b = r.blocks(5);
   /* b0 -> b1 (loop header) -> b2 / b3; b2 -> b1; b3 -> b4 */
   qsc_reg *x = Ra::imm(b[0], 1), *y = Ra::imm(b[0], 2);
   Ra::edge(b[0], 0, b[1]);
   qsc_reg *ph = Ra::phi(b[1], {x, nullptr});
   qsc_reg *py = Ra::phi(b[1], {y, nullptr});
   Ra::branch(b[1], ph, b[2], b[3]);
   qsc_reg *nx = Ra::add(b[2], py, ph);
   qsc_reg *ny = Ra::add(b[2], ph, nx);
   Ra::jump(b[2], b[1]);
   Ra::phi_src(ph, 1, ny); /* swapped around the back edge */
   Ra::phi_src(py, 1, nx);
   Ra::edge(b[3], 0, b[4]);
   Ra::end(b[4], {ph, py});
   EXPECT_QSC_SSA_VALID(r.ir);
   r.allocate();
}

TEST(QscRa, SharedValuesStayShared)
{
   Ra r;
   auto b = r.blocks(4);
   qsc_reg *x = Ra::imm(b[0], 1);
   qsc_reg *u = Ra::imm(b[0], 9, QSC_REG_SHARED);
   Ra::branch(b[0], x, b[1], b[2]);
   qsc_reg *u2 = Ra::imm(b[1], 3, QSC_REG_SHARED);
   Ra::jump(b[1], b[3]);
   Ra::edge(b[2], 0, b[3]);
   qsc_reg *p = Ra::phi(b[3], {u2, u}, QSC_REG_SHARED);
   Ra::end(b[3], {p, u});
   r.allocate();
   EXPECT_GE(p->num, QSC_REGID_SHARED_FIRST);
   EXPECT_GE(u->num, QSC_REGID_SHARED_FIRST);
}

TEST(QscRa, BarrierComputeLimit)
{
   Ra r(QSC_GEN6, ZUNA_SHADER_COMPUTE);
   r.v->has_barrier = true;
   r.v->workgroup_size[0] = 1024;
   r.v->workgroup_size[1] = r.v->workgroup_size[2] = 1;
   qsc_ra_reg_file_limits l = qsc_ra_get_reg_file_limits(r.v);
   const zp_dev_info *info = r.dev.compiler->device_info;
   const unsigned per = info->wave_granularity * info->threadsize_base;
   unsigned waves = (1024 + per - 1) / per;
   if (qsc_should_double_threadsize(r.v, 0))
      waves = waves * 2;
   EXPECT_LT(l.full, 384u);
   EXPECT_EQ(l.full, std::min(384u, r.dev.compiler->reg_size_vec4 / waves * 8));
   EXPECT_EQ(l.half, 192u);
   EXPECT_EQ(l.shared, 64u);
}

/* ------------------------------------------------------------------------ */
/* Predicates                                                               */

TEST(QscRaPredicates, OneComponentTwoLiveValues)
{
   Ra r(QSC_GEN6);
   r.dev.compiler->predicate_count = 1;
   qsc_block *b = r.block();
   qsc_reg *x = Ra::imm(b, 1), *y = Ra::imm(b, 2);
   qsc_reg *p = Ra::alu(b, OPC_CMPS_S, {x, y}, QSC_REG_PREDICATE);
   qsc_reg *q = Ra::alu(b, OPC_CMPS_S, {y, x}, QSC_REG_PREDICATE);
   qsc_instr *s1 = qsc_instr_create_at_end(b, OPC_SEL_B32, 1, 3);
   Ra::def(s1);
   Ra::use(s1, x);
   Ra::use(s1, p);
   Ra::use(s1, y);
   qsc_instr *s2 = qsc_instr_create_at_end(b, OPC_SEL_B32, 1, 3);
   Ra::def(s2);
   Ra::use(s2, x);
   Ra::use(s2, q);
   Ra::use(s2, y);
   qsc_instr *s3 = qsc_instr_create_at_end(b, OPC_SEL_B32, 1, 3);
   Ra::def(s3);
   Ra::use(s3, x);
   Ra::use(s3, p);
   Ra::use(s3, y);
   Ra::end(b, {s1->dsts[0], s2->dsts[0], s3->dsts[0]});
   r.allocate();
   EXPECT_EQ(s1->srcs[1]->num, QSC_REGID_P0);
   EXPECT_EQ(s2->srcs[1]->num, QSC_REGID_P0);
   EXPECT_EQ(s3->srcs[1]->num, QSC_REGID_P0);
   EXPECT_EQ(r.count(OPC_CMPS_S), 3u); /* p is recomputed for its second use */
   (void)q;
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Copy lowering, run on a simulated register file                          */

namespace {

/* The general file in half-register units and the shared file. */
struct Regs {
   uint16_t u[384] = {}, sh[64] = {};
   uint16_t *unit(unsigned flags, unsigned n)
   {
      return (flags & QSC_REG_SHARED) ? &sh[n % 64] : &u[n % 384];
   }
   static unsigned first_unit(const qsc_reg *r)
   {
      return ra_num_to_physreg(r->num, r->flags);
   }
   uint32_t read(const qsc_reg *r, bool full)
   {
      if (r->flags & QSC_REG_IMMED)
         return full ? r->uim_val : r->uim_val & 0xffff;
      uint16_t *p = unit(r->flags, first_unit(r));
      return full ? (uint32_t)p[0] | (uint32_t)p[1] << 16 : p[0];
   }
   void write(const qsc_reg *r, bool full, uint32_t v)
   {
      uint16_t *p = unit(r->flags, first_unit(r));
      p[0] = (uint16_t)v;
      if (full)
         p[1] = (uint16_t)(v >> 16);
   }
   /* Runs the moves and swaps of a lowered block; false on anything else. */
   bool run(qsc_block *b)
   {
      qsc_foreach_instr (i, &b->instr_list) {
         const bool dh = i->num_dsts && (i->dsts[0]->flags & QSC_REG_HALF);
         switch (i->opc) {
         case OPC_MOV: {
            const bool sh_full = !(i->srcs[0]->flags & (QSC_REG_HALF | QSC_REG_IMMED));
            uint32_t v = read(i->srcs[0], sh_full || !dh);
            write(i->dsts[0], !dh, v);
            break;
         }
         case OPC_SWZ: {
            uint32_t a = read(i->srcs[0], !dh), c = read(i->srcs[1], !dh);
            write(i->dsts[0], !dh, a);
            write(i->dsts[1], !dh, c);
            break;
         }
         case OPC_XOR_B:
            write(i->dsts[0], !dh, read(i->srcs[0], !dh) ^ read(i->srcs[1], !dh));
            break;
         case OPC_SHR_B:
            write(i->dsts[0], !dh, read(i->srcs[0], true) >> 16);
            break;
         case OPC_END:
            break;
         default:
            return false;
         }
      }
      return true;
   }
};

struct CopyFix : Ra {
   qsc_block *b;
   qsc_instr *pc = nullptr;
   explicit CopyFix(uint32_t gpu = 630, uint64_t chip = 0x60300ffull) : Ra(gpu, chip) { b = block(); }
   /* Adds pair (dst <- src) in units; src_imm for an immediate. */
   struct Pair {
      unsigned flags, dst;
      bool imm;
      uint32_t src;
   };
   void pcopy(const std::vector<Pair> &pairs)
   {
      pc = qsc_instr_create_at_end(b, OPC_META_PARALLEL_COPY, (unsigned)pairs.size(), (unsigned)pairs.size());
      for (const Pair &p : pairs)
         qsc_dst_create(pc, ra_physreg_to_num(p.dst, p.flags), p.flags);
      for (const Pair &p : pairs) {
         if (p.imm)
            qsc_src_create(pc, 0, QSC_REG_IMMED | (p.flags & QSC_REG_HALF))->uim_val = p.src;
         else
            qsc_src_create(pc, ra_physreg_to_num(p.src, p.flags), p.flags);
      }
   }
   /* Lowers and compares with the copies made at once. */
   void check(const std::vector<Pair> &pairs, std::mt19937 *rng = nullptr)
   {
      Regs before;
      for (unsigned k = 0; k < 384; k++)
         before.u[k] = (uint16_t)(rng ? (*rng)() : k * 7 + 1);
      for (unsigned k = 0; k < 64; k++)
         before.sh[k] = (uint16_t)(rng ? (*rng)() : 0x4000 + k);
      Regs want = before;
      for (const Pair &p : pairs) {
         const unsigned n = (p.flags & QSC_REG_HALF) ? 1 : 2;
         for (unsigned k = 0; k < n; k++) {
            uint16_t v = p.imm ? (uint16_t)(p.src >> (16 * k)) : *before.unit(p.flags, p.src + k);
            *want.unit(p.flags, p.dst + k) = v;
         }
      }
      pcopy(pairs);
      qsc_lower_copies(v);
      /* every instruction the lowering made is one the encoder takes */
      qsc_foreach_instr (i, &b->instr_list) {
         uint64_t word;
         std::string why;
         ASSERT_TRUE(qsc_isa_encode_instr(dev.id.gpu_id ? dev.id.gpu_id : 600, i, &word, &why)) << why;
      }
      Regs got = before;
      ASSERT_TRUE(got.run(b));
      for (unsigned k = 0; k < 384; k++)
         ASSERT_EQ(got.u[k], want.u[k]) << "unit " << k;
      for (unsigned k = 0; k < 64; k++)
         ASSERT_EQ(got.sh[k], want.sh[k]) << "shared unit " << k;
   }
};

TEST(QscLowerCopies, SwapForms)
{
   {
      CopyFix f;
      f.check({{0, 4, false, 6}, {0, 6, false, 4}});
      EXPECT_EQ(f.count(OPC_SWZ), 1u);
      EXPECT_EQ(f.count(OPC_XOR_B), 0u);
   }
   {
      CopyFix f;
      f.check({{QSC_REG_SHARED, 4, false, 6}, {QSC_REG_SHARED, 6, false, 4}});
      EXPECT_EQ(f.count(OPC_SWZ), 0u);
      EXPECT_EQ(f.count(OPC_XOR_B), 3u);
   }
}

TEST(QscLowerCopies, ThreeCycleInTwoSwaps)
{
   CopyFix f;
   f.check({{0, 0, false, 2}, {0, 2, false, 4}, {0, 4, false, 0}});
   EXPECT_EQ(f.count(OPC_SWZ), 2u);
   EXPECT_EQ(f.count(OPC_MOV), 0u);
}

TEST(QscLowerCopies, HighHalfBlockedCopySplit)
{
   CopyFix f;
   /* r1.x (units 2,3) <- r0.x; hr1.y (unit 3) is read by a half copy */
   f.check({{0, 2, false, 0}, {QSC_REG_HALF, 8, false, 3}});
   EXPECT_EQ(f.count(OPC_SWZ), 0u);
}

TEST(QscLowerCopies, HalfCopyIntoUnit193)
{
   CopyFix f;
   f.check({{QSC_REG_HALF, 193, false, 5}});
   EXPECT_EQ(f.count(OPC_SWZ), 2u);
}

TEST(QscLowerCopies, CollectWithUndefinedSourceMovesNothingForIt)
{
   CopyFix f;
   qsc_instr *c = qsc_instr_create_at_end(f.b, OPC_META_COLLECT, 1, 2);
   qsc_dst_create(c, QSC_REG_NUM(2, 0), 0)->wrmask = 3;
   qsc_src_create(c, QSC_REGID_INVALID, 0);
   qsc_src_create(c, QSC_REG_NUM(0, 0), 0);
   qsc_lower_copies(f.v);
   EXPECT_EQ(f.count(OPC_MOV), 1u);
   EXPECT_EQ(f.count(OPC_META_COLLECT), 0u);
}

TEST(QscLowerCopies, HalfSharedMoveQuirk)
{
   CopyFix f;
   ASSERT_TRUE(f.dev.info.mov_half_shared_quirk);
   qsc_instr *m = qsc_instr_create_at_end(f.b, OPC_MOV, 1, 1);
   qsc_dst_create(m, QSC_REGID_SHARED_FIRST + 2, QSC_REG_HALF | QSC_REG_SHARED);
   qsc_src_create(m, 5, QSC_REG_HALF);
   m->cat1.from_type = m->cat1.to_type = QSC_TYPE_U16;
   Regs before;
   for (unsigned k = 0; k < 384; k++)
      before.u[k] = (uint16_t)(k + 100);
   qsc_lower_copies(f.v);
   EXPECT_EQ(f.count(OPC_SWZ), 2u);
   Regs got = before;
   ASSERT_TRUE(got.run(f.b));
   EXPECT_EQ(got.sh[2], before.u[5]);
   EXPECT_EQ(got.u[4], before.u[4]);
   EXPECT_EQ(got.u[5], before.u[5]);
}

/* Random parallel copies: full, half and shared, cycles, overlaps and
 * immediates, against the simultaneous assignment. */
TEST(QscLowerCopies, RandomParallelCopies)
{
   for (unsigned seed = 1; seed <= 300; seed++) {
      SCOPED_TRACE(seed);
      std::mt19937 rng(seed);
      CopyFix f(seed % 3 == 0 ? 530 : 630, seed % 3 == 0 ? 0x50300ffull : 0x60300ffull);
      const bool merged = f.dev.compiler->shared_half_full_regs;
      std::vector<CopyFix::Pair> pairs;
      std::vector<bool> used(384, false), used_sh(64, false);
      const unsigned n = 1 + rng() % 8;
      const unsigned span = 8 + rng() % 24; /* a small window makes cycles likely */
      for (unsigned k = 0; k < n; k++) {
         const unsigned kind = rng() % 4;
         unsigned flags = kind == 1 ? QSC_REG_HALF : kind == 2 ? QSC_REG_SHARED : kind == 3 ? QSC_REG_SHARED | QSC_REG_HALF : 0;
         if (!merged && (flags & QSC_REG_HALF) && !(flags & QSC_REG_SHARED))
            flags = 0; /* the separate half file is checked with merged registers */
         const bool half = flags & QSC_REG_HALF, sh = flags & QSC_REG_SHARED;
         std::vector<bool> &u = sh ? used_sh : used;
         const unsigned lim = sh ? 32 : span;
         unsigned dst = rng() % lim;
         if (half && rng() % 6 == 0)
            dst = sh ? 30 + rng() % 8 : 190 + rng() % 8; /* past the half-addressable units */
         if (!half)
            dst &= ~1u;
         if (u[dst] || (!half && u[dst + 1]))
            continue;
         u[dst] = true;
         if (!half)
            u[dst + 1] = true;
         CopyFix::Pair p = {flags, dst, rng() % 7 == 0, 0};
         if (p.imm) {
            p.src = rng();
            if (half)
               p.src &= 0xffff;
         } else {
            p.src = rng() % lim;
            if (half && rng() % 6 == 0)
               p.src = sh ? 30 + rng() % 8 : 190 + rng() % 8;
            if (!half)
               p.src &= ~1u;
         }
         pairs.push_back(p);
      }
      f.check(pairs, &rng);
   }
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Random small programs                                                    */

namespace {

struct RandomProgram {
   Ra &r;
   std::mt19937 rng;
   bool extras; /* shared values and predicates */
   explicit RandomProgram(Ra &ra, unsigned seed, bool with_extras = false) : r(ra), rng(seed), extras(with_extras) {}

   bool is_scalar(qsc_reg *d) { return d->wrmask == 1; }
   /* A value of the pool: kinds 0 ordinary, 1 shared, 2 predicate. */
   qsc_reg *pick(std::vector<qsc_reg *> &pool, int half, bool scalar, int kind = 0)
   {
      std::vector<qsc_reg *> c;
      for (qsc_reg *d : pool) {
         const int k = (d->flags & QSC_REG_PREDICATE) ? 2 : (d->flags & QSC_REG_SHARED) ? 1 : 0;
         if (k == kind && (half < 0 || (bool)(d->flags & QSC_REG_HALF) == (bool)half) && (!scalar || is_scalar(d)))
            c.push_back(d);
      }
      return c.empty() ? nullptr : c[rng() % c.size()];
   }
   /* Appends n random instructions to b, reading from and adding to pool. */
   void fill(qsc_block *b, std::vector<qsc_reg *> &pool, unsigned n, bool halves)
   {
      for (unsigned k = 0; k < n; k++) {
         const int half = halves ? (int)(rng() % 2) : 0;
         const unsigned hf = half ? (unsigned)QSC_REG_HALF : 0u;
         switch (rng() % (extras ? 11 : 6)) {
         case 10: {
            /* fixed sources: two fresh values moved to given registers */
            qsc_reg *x = Ra::imm(b, rng() % 100), *y = Ra::imm(b, rng() % 100);
            pool.push_back(x);
            pool.push_back(y);
            qsc_instr *c = qsc_instr_create_at_end(b, OPC_CHMASK, 0, 2);
            const unsigned cx = rng() % 40;
            Ra::use(c, x)->num = (uint16_t)cx;
            Ra::use(c, y)->num = (uint16_t)((cx + 1 + rng() % 38) % 40);
            break;
         }
         case 9: {
            /* a repeat group: consecutive destinations and sources */
            const unsigned m = 2 + rng() % 3;
            std::vector<qsc_instr *> group;
            for (unsigned j = 0; j < m; j++) {
               qsc_reg *x = pick(pool, half, true), *y = pick(pool, half, true);
               if (!x || !y)
                  break;
               pool.push_back(Ra::alu(b, OPC_ADD_U, {x, y}, hf));
               group.push_back(pool.back()->instr);
            }
            if (group.size() >= 2)
               qsc_instr_create_rpt(group.data(), (unsigned)group.size());
            break;
         }
         case 6:
            pool.push_back(Ra::imm(b, rng() % 100, QSC_REG_SHARED));
            break;
         case 7: {
            qsc_reg *x = pick(pool, 0, true, 1), *y = pick(pool, 0, true, rng() % 2);
            if (x && y)
               pool.push_back(Ra::alu(b, OPC_ADD_U, {x, y}, y->flags & QSC_REG_SHARED));
            break;
         }
         case 8: {
            qsc_reg *p = rng() % 2 ? pick(pool, 0, true, 2) : nullptr;
            if (!p) {
               qsc_reg *x = pick(pool, 0, true);
               if (!x)
                  break;
               p = Ra::alu(b, OPC_CMPS_S, {x, x}, QSC_REG_PREDICATE);
               pool.push_back(p);
            }
            qsc_reg *x = pick(pool, 0, true), *y = pick(pool, 0, true);
            if (x && y)
               pool.push_back(Ra::alu(b, OPC_SEL_B32, {x, p, y}));
            break;
         }
         case 0:
            pool.push_back(Ra::imm(b, rng() % 100, hf));
            break;
         case 1: {
            qsc_reg *x = pick(pool, half, true), *y = pick(pool, half, true);
            if (x && y)
               pool.push_back(Ra::add(b, x, y));
            break;
         }
         case 2: {
            const unsigned m = 2 + rng() % 3;
            std::vector<qsc_reg *> s;
            for (unsigned j = 0; j < m; j++)
               if (qsc_reg *x = pick(pool, half, true))
                  s.push_back(x);
            if (s.size() < 2)
               break;
            qsc_instr *i = qsc_instr_create_at_end(b, OPC_META_COLLECT, 1, (unsigned)s.size());
            qsc_reg *d = Ra::def(i, hf, (1u << s.size()) - 1);
            for (qsc_reg *x : s)
               Ra::use(i, x);
            pool.push_back(d);
            break;
         }
         case 3: {
            std::vector<qsc_reg *> vecs;
            for (qsc_reg *d : pool)
               if (d->wrmask > 1)
                  vecs.push_back(d);
            if (vecs.empty())
               break;
            qsc_reg *vec = vecs[rng() % vecs.size()];
            pool.push_back(Ra::split(b, vec, (int)(rng() % qsc_reg_elems(vec))));
            break;
         }
         case 4: {
            qsc_reg *x = pick(pool, 0, true), *y = pick(pool, 0, true);
            if (!x || !y)
               break;
            qsc_reg *t = Ra::alu(b, OPC_SEL_B32, {x, y, x});
            t->tied = t->instr->srcs[0];
            t->instr->srcs[0]->tied = t;
            pool.push_back(t);
            break;
         }
         default: {
            qsc_reg *x = pick(pool, half, false);
            if (x)
               pool.push_back(Ra::alu(b, OPC_MOV, {x}, x->flags & QSC_REG_HALF));
            else
               break;
            if (x && x->wrmask > 1)
               pool.back()->wrmask = x->wrmask;
            break;
         }
         }
      }
   }
   void finish(qsc_block *b, std::vector<qsc_reg *> &pool)
   {
      std::vector<qsc_reg *> outs;
      for (qsc_reg *d : pool)
         if (rng() % 2 == 0 && !(d->flags & QSC_REG_PREDICATE))
            outs.push_back(d);
      qsc_instr *e = qsc_instr_create_at_end(b, OPC_END, 0, (unsigned)outs.size());
      for (qsc_reg *d : outs)
         Ra::use(e, d);
   }
   qsc_reg *phi_of(qsc_block *b, qsc_reg *x, qsc_reg *y)
   {
      qsc_reg *p = Ra::phi(b, {x, y}, x->flags & QSC_REG_HALF);
      p->wrmask = x->wrmask;
      return p;
   }
   /* Two values of one shape from each pool, for a phi. */
   bool pair(std::vector<qsc_reg *> &a, std::vector<qsc_reg *> &b, qsc_reg **x, qsc_reg **y)
   {
      for (unsigned t = 0; t < 8; t++) {
         *x = a[rng() % a.size()];
         if ((*x)->flags & (QSC_REG_PREDICATE | QSC_REG_SHARED))
            continue;
         std::vector<qsc_reg *> c;
         for (qsc_reg *d : b)
            if (d->wrmask == (*x)->wrmask &&
                (d->flags & (QSC_REG_HALF | QSC_REG_PREDICATE | QSC_REG_SHARED)) == ((*x)->flags & QSC_REG_HALF))
               c.push_back(d);
         if (!c.empty()) {
            *y = c[rng() % c.size()];
            return true;
         }
      }
      return false;
   }

   /* Leading inputs, some with fixed registers. */
   void inputs(qsc_block *b, std::vector<qsc_reg *> &pool)
   {
      for (unsigned k = 0, n = rng() % 4; k < n; k++) {
         qsc_instr *in = qsc_instr_create_at_end(b, OPC_META_INPUT, 1, 0);
         qsc_reg *d = Ra::def(in);
         if (rng() % 2)
            d->num = (uint16_t)(k * 5 + 1);
         pool.push_back(d);
      }
   }

   void straight(bool halves, unsigned scale)
   {
      qsc_block *b = r.block();
      std::vector<qsc_reg *> pool;
      inputs(b, pool);
      pool.push_back(Ra::imm(b, 1));
      fill(b, pool, (6 + rng() % 20) * scale, halves);
      finish(b, pool);
   }
   void diamond(bool halves, unsigned scale)
   {
      auto b = r.blocks(4);
      std::vector<qsc_reg *> p0;
      inputs(b[0], p0);
      qsc_reg *c = Ra::imm(b[0], 1);
      p0.push_back(c);
      fill(b[0], p0, (3 + rng() % 8) * scale, halves);
      Ra::branch(b[0], c, b[1], b[2]);
      std::vector<qsc_reg *> p1 = p0, p2 = p0;
      fill(b[1], p1, (2 + rng() % 8) * scale, halves);
      Ra::jump(b[1], b[3]);
      fill(b[2], p2, (2 + rng() % 8) * scale, halves);
      Ra::edge(b[2], 0, b[3]);
      std::vector<qsc_reg *> p3 = p0;
      for (unsigned k = 0, n = 1 + rng() % 3; k < n; k++) {
         qsc_reg *x, *y;
         if (pair(p1, p2, &x, &y))
            p3.push_back(phi_of(b[3], x, y));
      }
      fill(b[3], p3, (rng() % 6) * scale, halves);
      finish(b[3], p3);
   }
   void loop(bool halves, unsigned scale)
   {
      auto b = r.blocks(4);
      std::vector<qsc_reg *> p0 = {Ra::imm(b[0], 1)};
      fill(b[0], p0, (3 + rng() % 8) * scale, halves);
      Ra::edge(b[0], 0, b[1]);
      std::vector<qsc_reg *> p1 = p0;
      std::vector<qsc_reg *> phis;
      for (unsigned k = 0, n = 1 + rng() % 3; k < n; k++) {
         qsc_reg *x = p0[rng() % p0.size()];
         if (x->flags & (QSC_REG_PREDICATE | QSC_REG_SHARED))
            continue;
         qsc_reg *p = Ra::phi(b[1], {x, nullptr}, x->flags & QSC_REG_HALF);
         p->wrmask = x->wrmask;
         phis.push_back(p);
         p1.push_back(p);
      }
      fill(b[1], p1, (rng() % 5) * scale, halves);
      Ra::branch(b[1], p0[0], b[2], b[3]);
      std::vector<qsc_reg *> p2 = p1;
      fill(b[2], p2, (2 + rng() % 8) * scale, halves);
      for (qsc_reg *p : phis) {
         std::vector<qsc_reg *> c;
         for (qsc_reg *d : p2)
            if (d->wrmask == p->wrmask &&
                (d->flags & (QSC_REG_HALF | QSC_REG_PREDICATE | QSC_REG_SHARED)) == (p->flags & QSC_REG_HALF))
               c.push_back(d);
         Ra::phi_src(p, 1, c[rng() % c.size()]);
      }
      Ra::jump(b[2], b[1]);
      std::vector<qsc_reg *> p3 = p1;
      fill(b[3], p3, (rng() % 5) * scale, halves);
      finish(b[3], p3);
   }
};

/* Runs body(seed, print) for seeds 1 to n, or only for the seed the variable
 * env names, which prints its program at each step when QSC_SPILL_DUMP is
 * set. Stops at a fatal failure; true when every seed ran. */
template <class Body> bool each_seed(const char *env, unsigned n, Body body)
{
   const char *only = getenv(env);
   for (unsigned seed = 1; seed <= n && !::testing::Test::HasFatalFailure(); seed++) {
      if (only && (unsigned)atoi(only) != seed)
         continue;
      SCOPED_TRACE(seed);
      body(seed, only && getenv("QSC_SPILL_DUMP"));
   }
   return !only;
}

/* Allocates under the checker and returns the allocator's result; a program
 * the checker faults is printed. */
int allocate_checked(Ra &r)
{
   r.checker.record(r.ir, r.dev.compiler->shared_half_full_regs);
   const int res = qsc_ra(r.v);
   if (res == 0) {
      const std::string err = r.checker.check(r.ir);
      if (!err.empty()) {
         r.dump();
         ADD_FAILURE() << err;
      }
   }
   return res;
}

/* A compute variant with a workgroup barrier and 1024 threads: a full file of
 * 96 units, so that values get evicted and compacted. */
static void make_small_file(Ra &r)
{
   r.v->stage = ZUNA_SHADER_COMPUTE;
   r.v->has_barrier = true;
   r.v->workgroup_size[0] = 1024;
   r.v->workgroup_size[1] = r.v->workgroup_size[2] = 1;
}

TEST(QscRa, RandomProgramsPassTheChecker)
{
   unsigned ok = 0, moved = 0;
   const bool all = each_seed("QSC_RA_SEED", 300, [&](unsigned seed, bool print) {
      const bool gen5 = seed % 4 == 0;
      Ra r(gen5 ? 530 : 630, gen5 ? 0x50300ffull : 0x60300ffull);
      if (print)
         r.dev.compiler->debug |= QSC_DBG_OPTMSGS;
      const bool small = seed % 2 == 0 && !gen5;
      if (small)
         make_small_file(r);
      if (seed % 5 == 1)
         r.dev.compiler->predicate_count = 1;
      RandomProgram g(r, seed, seed % 3 != 2 || seed % 5 == 0);
      const unsigned scale = small ? 8 : 1;
      switch (seed % 3) {
      case 0: g.straight(true, scale); break;
      case 1: g.diamond(true, scale); break;
      default: g.loop(true, scale); break;
      }
      if (seed % 2)
         qsc_calc_reconvergence(r.v); /* physical edges: shared values stay live along them */
      ASSERT_EQ(qsc_ssa_verify(r.ir), "");
      const unsigned before = r.count(OPC_MOV);
      const int res = allocate_checked(r);
      if (!small) {
         ASSERT_EQ(res, 0);
      }
      if (res != 0)
         return; /* more live values than the small file holds */
      ok++;
      moved += r.count(OPC_MOV) + r.count(OPC_SWZ) > before;
   });
   if (all) {
      EXPECT_GT(ok, 200u);
      EXPECT_GT(moved, 100u);
   }
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Spill lowering                                                           */

namespace {

TEST(QscLowerSpill, FarReloadSplitsAndMovesTheBase)
{
   for (bool base_dies : {false, true}) {
      SCOPED_TRACE(base_dies);
      Ra r;
      qsc_block *b = r.block();
      qsc_instr *sp = qsc_instr_create_at_end(b, OPC_SPILL_MACRO, 0, 3);
      qsc_src_create(sp, QSC_REG_NUM(0, 0), 0);
      qsc_src_create(sp, QSC_REG_NUM(1, 0), 0)->wrmask = 1;
      qsc_src_create(sp, 0, QSC_REG_IMMED)->uim_val = 1;
      sp->cat6.dst_offset = 8;
      qsc_instr *rl = qsc_instr_create_at_end(b, OPC_RELOAD_MACRO, 1, 3);
      qsc_dst_create(rl, QSC_REG_NUM(2, 0), 0)->wrmask = 0x3f;
      qsc_src_create(rl, QSC_REG_NUM(0, 0), base_dies ? (unsigned)QSC_REG_KILL : 0u);
      qsc_src_create(rl, 0, QSC_REG_IMMED)->iim_val = 4090;
      qsc_src_create(rl, 0, QSC_REG_IMMED)->uim_val = 6;
      EXPECT_TRUE(qsc_lower_spill(r.ir));
      std::vector<qsc_instr *> list;
      qsc_foreach_instr (i, &b->instr_list)
         list.push_back(i);
      ASSERT_EQ(list.size(), base_dies ? 4u : 5u);
      EXPECT_EQ(list[0]->opc, OPC_STP);
      EXPECT_EQ(list[1]->opc, OPC_MOV);
      EXPECT_EQ(list[1]->srcs[0]->uim_val, 4090u);
      EXPECT_EQ(list[1]->dsts[0]->num, QSC_REG_NUM(0, 0));
      for (unsigned k = 0; k < 2; k++) {
         qsc_instr *ld = list[2 + k];
         EXPECT_EQ(ld->opc, OPC_LDP);
         EXPECT_EQ(ld->srcs[1]->iim_val, k ? 16 : 0);
         EXPECT_EQ(ld->srcs[2]->uim_val, k ? 2u : 4u);
         EXPECT_EQ(ld->dsts[0]->num, QSC_REG_NUM(2, 0) + 4 * k);
         EXPECT_EQ(ld->dsts[0]->wrmask, k ? 0x3 : 0xf);
         /* a reload after a spill stays after it */
         bool dep = false;
         for (uint32_t d = 0; d < ld->deps_count; d++)
            dep |= ld->deps[d] == list[0];
         EXPECT_TRUE(dep);
      }
      if (!base_dies) {
         EXPECT_EQ(list[4]->opc, OPC_MOV);
         EXPECT_EQ(list[4]->srcs[0]->uim_val, 0u);
      }
   }
}

/* ------------------------------------------------------------------------ */
/* Allocator cases                                                          */

TEST(QscRa, CollectPlacedInsideTheValueItWasSplitFrom)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *x = Ra::imm(b, 1), *y = Ra::imm(b, 2), *z = Ra::imm(b, 3), *w = Ra::imm(b, 4);
   qsc_reg *v = Ra::collect(b, {x, y, z, w});
   qsc_reg *s1 = Ra::split(b, v, 1), *s2 = Ra::split(b, v, 2);
   qsc_reg *pair = Ra::collect(b, {s1, s2});
   Ra::end(b, {pair, x});
   r.allocate();
   EXPECT_EQ(pair->num, v->num + 1);
   EXPECT_EQ(r.count(OPC_MOV), 4u); /* the four immediates only */
}

TEST(QscRa, PreferredPhisFirst)
{
   Ra r;
   auto b = r.diamond();
   qsc_reg *t1 = Ra::imm(b[1], 2), *t2 = Ra::imm(b[1], 3);
   qsc_reg *f1 = Ra::imm(b[2], 4), *f2 = Ra::imm(b[2], 5);
   Ra::join(b);
   qsc_reg *p1 = Ra::phi(b[3], {t1, f1});
   qsc_reg *p2 = Ra::phi(b[3], {t2, f2});
   /* p2's set gets a preference from its copy in b1: it is placed first */
   qsc_reg *s = Ra::add(b[3], p1, p2);
   Ra::end(b[3], {s, p1, p2});
   r.allocate();
   EXPECT_NE(p1->num, p2->num);
}

TEST(QscRa, LoopHeaderBlockEndCopyJoinsTheParallelCopy)
{
   /* A value live around a loop is forced to another register inside it by
    * a fixed source; the latch copies it back in the same parallel copy as
    * the phi's. */
   Ra r;
   auto b = r.blocks(4);
   qsc_reg *x = Ra::imm(b[0], 1), *y = Ra::imm(b[0], 2);
   Ra::edge(b[0], 0, b[1]);
   qsc_reg *ph = Ra::phi(b[1], {y, nullptr});
   Ra::branch(b[1], x, b[2], b[3]);
   qsc_instr *fix = qsc_instr_create_at_end(b[2], OPC_CHMASK, 0, 1);
   Ra::use(fix, x)->num = QSC_REG_NUM(10, 0);
   qsc_reg *ny = Ra::add(b[2], ph, x);
   Ra::jump(b[2], b[1]);
   Ra::phi_src(ph, 1, ny);
   Ra::end(b[3], {ph, x});
   r.checker.record(r.ir, true);
   ASSERT_EQ(qsc_ra(r.v), 0);
   EXPECT_EQ(r.checker.check(r.ir), "");
   EXPECT_EQ(fix->srcs[0]->num, QSC_REG_NUM(10, 0));
}

TEST(QscRa, EarlyClobberNeverOverAKilledSource)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *x = Ra::imm(b, 1), *y = Ra::imm(b, 2);
   qsc_reg *e = Ra::alu(b, OPC_ADD_U, {x, y});
   e->flags |= QSC_REG_EARLY_CLOBBER;
   qsc_reg *n = Ra::alu(b, OPC_ADD_U, {e, e});
   Ra::end(b, {n});
   r.allocate();
   EXPECT_NE(e->num, x->num);
   EXPECT_NE(e->num, y->num);
   /* without the flag the destination reuses a dying source */
   EXPECT_EQ(n->num, e->num);
}

TEST(QscRa, SharedCopiesStayShared)
{
   Ra r;
   auto b = r.blocks(4);
   qsc_reg *x = Ra::imm(b[0], 1);
   qsc_reg *u = Ra::imm(b[0], 9, QSC_REG_SHARED);
   Ra::branch(b[0], x, b[1], b[2]);
   qsc_instr *fix = qsc_instr_create_at_end(b[1], OPC_CHMASK, 0, 1);
   Ra::use(fix, u)->num = QSC_REGID_SHARED_FIRST + 5;
   Ra::jump(b[1], b[3]);
   Ra::edge(b[2], 0, b[3]);
   Ra::end(b[3], {u, x});
   r.allocate();
   unsigned shared_movs = 0;
   qsc_foreach_block (bb, &r.ir->blocks)
      qsc_foreach_instr (i, &bb->instr_list)
         if (i->opc == OPC_MOV && i->num_srcs && !(i->srcs[0]->flags & QSC_REG_IMMED)) {
            EXPECT_TRUE(i->dsts[0]->flags & QSC_REG_SHARED);
            EXPECT_TRUE(i->srcs[0]->flags & QSC_REG_SHARED);
            shared_movs++;
         }
   EXPECT_GE(shared_movs, 1u);
}

/* ------------------------------------------------------------------------ */
/* Predicates                                                               */

static qsc_instr *sel_on(qsc_block *b, qsc_reg *x, qsc_reg *p, qsc_reg *y)
{
   qsc_instr *s = qsc_instr_create_at_end(b, OPC_SEL_B32, 1, 3);
   Ra::def(s);
   Ra::use(s, x);
   Ra::use(s, p);
   Ra::use(s, y);
   return s;
}

TEST(QscRaPredicates, FixedComponentEvictsItsOccupant)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *x = Ra::imm(b, 1), *y = Ra::imm(b, 2);
   qsc_reg *p = Ra::alu(b, OPC_CMPS_S, {x, y}, QSC_REG_PREDICATE);
   qsc_reg *q = Ra::alu(b, OPC_CMPS_S, {y, x}, QSC_REG_PREDICATE);
   qsc_instr *s1 = sel_on(b, x, q, y);
   qsc_instr *s2 = sel_on(b, x, p, y);
   s2->srcs[1]->num = QSC_REGID_P0 + 0; /* p must be read from p0.x */
   qsc_instr *s3 = sel_on(b, x, q, y);
   s3->srcs[1]->num = QSC_REGID_P0 + 0; /* and then q from p0.x */
   Ra::end(b, {s1->dsts[0], s2->dsts[0], s3->dsts[0]});
   r.allocate();
   EXPECT_EQ(s2->srcs[1]->num, QSC_REGID_P0);
   EXPECT_EQ(s3->srcs[1]->num, QSC_REGID_P0);
   EXPECT_NE(s1->srcs[1]->num, QSC_REGID_P0);
   EXPECT_EQ(r.count(OPC_CMPS_S), 3u); /* q recomputed into p0.x */
}

/* Two compares of one value in one predicate component, alike but for
 * their condition, or the constant or immediate they compare with: the
 * recomputation of the second is its own value, and one in the form of the
 * first is a fault. */
TEST(QscRaPredicates, RecomputationKeepsItsForm)
{
   struct Case {
      const char *what;
      std::function<void(qsc_instr *)> first, second;
   };
   auto with_cond = [](uint32_t cond) { return [cond](qsc_instr *i) { i->cat2.cond = cond; }; };
   auto with_imm = [](uint32_t v) {
      return [v](qsc_instr *i) {
         i->cat2.cond = QSC_COND_EQ;
         qsc_src_create(i, 0, QSC_REG_IMMED)->uim_val = v;
      };
   };
   auto with_const = [](uint16_t num) {
      return [num](qsc_instr *i) {
         i->cat2.cond = QSC_COND_EQ;
         qsc_src_create(i, num, QSC_REG_CONST);
      };
   };
   const Case cases[] = {
       {"condition", with_cond(QSC_COND_LT), with_cond(QSC_COND_GE)},
       {"a constant against an immediate", with_const(34), with_imm(0)},
       {"two immediates", with_imm(1), with_imm(0)},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Ra r(QSC_GEN6);
      r.dev.compiler->predicate_count = 1;
      qsc_block *b = r.block();
      qsc_reg *x = Ra::imm(b, 1), *y = Ra::imm(b, 2);
      qsc_reg *pq[2];
      for (unsigned n = 0; n < 2; n++) {
         const bool immediate = &k != &cases[0];
         qsc_instr *c = qsc_instr_create_at_end(b, OPC_CMPS_S, 1, 2);
         pq[n] = Ra::def(c, QSC_REG_PREDICATE);
         Ra::use(c, x);
         if (!immediate)
            Ra::use(c, y);
         (n ? k.second : k.first)(c);
      }
      qsc_reg *p = pq[0], *q = pq[1];
      qsc_instr *s1 = sel_on(b, x, q, y);
      qsc_instr *s2 = sel_on(b, x, p, y);
      qsc_instr *s3 = sel_on(b, x, q, y);
      Ra::end(b, {s1->dsts[0], s2->dsts[0], s3->dsts[0]});
      r.allocate();
      qsc_instr *again = nullptr;
      qsc_foreach_instr (i, &b->instr_list)
         if (i->opc == OPC_CMPS_S && i != p->instr && i != q->instr)
            again = i;
      ASSERT_NE(again, nullptr);
      /* the recomputation in the first one's form */
      again->cat2.cond = p->instr->cat2.cond;
      *again->srcs[1] = *p->instr->srcs[1];
      const std::string err = r.checker.check(r.ir);
      EXPECT_NE(err.find("(sel.b32) source 1"), std::string::npos) << err;
   }
}

/* The same compare into a register and into a predicate, the predicate
 * recomputed: the recomputation is the predicate's value, not the
 * register's. */
TEST(QscRaPredicates, RecomputationIntoAPredicateIsNotTheRegisterCompare)
{
   Ra r(QSC_GEN6);
   r.dev.compiler->predicate_count = 1;
   qsc_block *b = r.block();
   qsc_reg *x = Ra::imm(b, 1), *y = Ra::imm(b, 2);
   qsc_reg *v = Ra::alu(b, OPC_CMPS_S, {x, y});
   qsc_reg *q = Ra::alu(b, OPC_CMPS_S, {x, y}, QSC_REG_PREDICATE);
   qsc_reg *z = Ra::alu(b, OPC_CMPS_S, {y, x}, QSC_REG_PREDICATE);
   v->instr->cat2.cond = q->instr->cat2.cond = z->instr->cat2.cond = QSC_COND_LT;
   qsc_instr *s1 = sel_on(b, x, q, y);
   qsc_instr *s2 = sel_on(b, x, z, y);
   qsc_instr *s3 = sel_on(b, v, q, y);
   Ra::end(b, {s1->dsts[0], s2->dsts[0], s3->dsts[0]});
   r.allocate();
   EXPECT_EQ(r.count(OPC_CMPS_S), 4u); /* q recomputed for s3 */
}

TEST(QscRaPredicates, AgreeingAndDisagreeingPredecessors)
{
   for (bool disagree : {false, true}) {
      SCOPED_TRACE(disagree);
      Ra r;
      auto b = r.blocks(4);
      qsc_reg *x = Ra::imm(b[0], 1), *y = Ra::imm(b[0], 2);
      qsc_reg *p = Ra::alu(b[0], OPC_CMPS_S, {x, y}, QSC_REG_PREDICATE);
      Ra::branch(b[0], x, b[1], b[2]);
      if (disagree) {
         /* b1 takes p's component for another predicate */
         qsc_reg *q = Ra::alu(b[1], OPC_CMPS_S, {y, y}, QSC_REG_PREDICATE);
         qsc_instr *s = sel_on(b[1], x, q, y);
         s->srcs[1]->num = QSC_REGID_P0 + 1;
      }
      Ra::jump(b[1], b[3]);
      Ra::edge(b[2], 0, b[3]);
      qsc_instr *use = sel_on(b[3], x, p, y);
      Ra::end(b[3], {use->dsts[0]});
      r.allocate();
      /* with disagreeing predecessors p is recomputed at the join */
      unsigned in_join = 0;
      qsc_foreach_instr (i, &b[3]->instr_list)
         in_join += i->opc == OPC_CMPS_S;
      EXPECT_EQ(in_join, disagree ? 1u : 0u);
   }
}

TEST(QscRaPredicates, BackEdgeReload)
{
   Ra r;
   auto b = r.blocks(4);
   qsc_reg *x = Ra::imm(b[0], 1), *y = Ra::imm(b[0], 2);
   qsc_reg *p = Ra::alu(b[0], OPC_CMPS_S, {x, y}, QSC_REG_PREDICATE);
   Ra::edge(b[0], 0, b[1]);
   qsc_instr *use = sel_on(b[1], x, p, y);
   Ra::branch(b[1], x, b[2], b[3]);
   /* the body moves something else into p's component */
   qsc_reg *q = Ra::alu(b[2], OPC_CMPS_S, {y, y}, QSC_REG_PREDICATE);
   qsc_instr *s = sel_on(b[2], x, q, y);
   s->srcs[1]->num = use->srcs[1]->num = QSC_REGID_P0;
   Ra::jump(b[2], b[1]);
   Ra::end(b[3], {use->dsts[0], s->dsts[0]});
   r.allocate();
   /* the latch recomputes p after the body's use of p0.x */
   qsc_instr *last = nullptr;
   bool after_s = false;
   qsc_foreach_instr (i, &b[2]->instr_list) {
      after_s |= i == s;
      if (after_s && i->opc == OPC_CMPS_S)
         last = i;
   }
   ASSERT_NE(last, nullptr);
   EXPECT_EQ(last->dsts[0]->num, QSC_REGID_P0);
   EXPECT_EQ(last->srcs[0]->num, x->num);
}

/* A loop whose latch branches back on a condition that it computes in p0.x
 * (another predicate read from p0.x evicted the header's), the component
 * where the header expects a predicate of the loop's entry: the header's
 * value comes back before the branch, and the branch still reads its own
 * condition (the checker follows the back edge). A loop of one block gets
 * its header's values back the same way. */
TEST(QscRaPredicates, LatchBranchKeepsItsCondition)
{
   for (bool one_block : {false, true}) {
      SCOPED_TRACE(one_block);
      Ra r;
      auto b = r.blocks(one_block ? 3 : 4);
      qsc_block *latch = b[one_block ? 1 : 2], *exit = b[one_block ? 2 : 3];
      qsc_reg *x = Ra::imm(b[0], 1), *y = Ra::imm(b[0], 2);
      qsc_reg *p = Ra::alu(b[0], OPC_CMPS_S, {x, y}, QSC_REG_PREDICATE);
      Ra::edge(b[0], 0, b[1]);
      qsc_instr *use = sel_on(b[1], x, p, y);
      use->srcs[1]->num = QSC_REGID_P0;
      if (!one_block)
         Ra::jump(b[1], latch);
      qsc_reg *q2 = Ra::alu(latch, OPC_CMPS_S, {y, y}, QSC_REG_PREDICATE);
      qsc_instr *s = sel_on(latch, x, q2, y);
      s->srcs[1]->num = QSC_REGID_P0;
      qsc_reg *q = Ra::alu(latch, OPC_CMPS_S, {y, x}, QSC_REG_PREDICATE);
      qsc_instr *br = qsc_instr_create_at_end(latch, OPC_BR, 0, 1);
      Ra::use(br, q);
      Ra::edge(latch, 0, b[1]);
      Ra::edge(latch, 1, exit);
      Ra::end(exit, {use->dsts[0], s->dsts[0]});
      r.allocate();
   }
}

} // namespace

namespace {

/* A full file of 96 units (48 components) held by pre-coloured inputs except
 * components 10 and 30: a two-component destination must evict. Units 18 and
 * 20 both cost one move; the lower one wins. */
TEST(QscRa, EqualCostEvictionTakesTheLowerUnit)
{
   Ra r;
   make_small_file(r);
   qsc_block *b = r.block();
   std::vector<qsc_reg *> ins;
   for (unsigned comp = 0; comp < 48; comp++) {
      if (comp == 10 || comp == 30)
         continue;
      qsc_instr *in = qsc_instr_create_at_end(b, OPC_META_INPUT, 1, 0);
      qsc_reg *d = Ra::def(in);
      d->num = (uint16_t)comp;
      ins.push_back(d);
   }
   qsc_reg *wide = Ra::alu(b, OPC_ADD_U, {ins[0], ins[1]});
   wide->wrmask = 3;
   qsc_instr *e = qsc_instr_create_at_end(b, OPC_END, 0, (unsigned)ins.size() + 1);
   Ra::use(e, wide);
   for (qsc_reg *d : ins)
      Ra::use(e, d);
   r.allocate();
   EXPECT_EQ(wide->num, 9u);
   /* the value of component 9 went to the other free component */
   EXPECT_EQ(e->srcs[1 + 9]->num, 30u);
}

} // namespace

namespace {

/* The interval tree with recording callbacks. */
struct TreeLog {
   qsc_reg_ctx ctx;
   static inline std::vector<std::string> log;
   static inline std::function<std::string(qsc_reg_interval *)> name_of;
   static std::string name(qsc_reg_interval *i) { return name_of ? name_of(i) : std::to_string(i->reg->interval_start); }
   TreeLog()
   {
      log.clear();
      name_of = nullptr;
      ctx.interval_add = [](qsc_reg_ctx *, qsc_reg_interval *i) { log.push_back("add " + name(i)); };
      ctx.interval_delete = [](qsc_reg_ctx *, qsc_reg_interval *i) { log.push_back("delete " + name(i)); };
      ctx.interval_readd = [](qsc_reg_ctx *, qsc_reg_interval *p, qsc_reg_interval *c) {
         log.push_back("readd " + name(p) + ">" + name(c));
      };
   }
   ~TreeLog() { name_of = nullptr; }
};

TEST(QscRaIntervals, NestingAndRemoval)
{
   qsc_reg regs[4] = {};
   qsc_reg_interval iv[4];
   const uint32_t range[4][2] = {{2, 4}, {4, 6}, {0, 8}, {10, 12}};
   for (unsigned k = 0; k < 4; k++) {
      regs[k].interval_start = range[k][0];
      regs[k].interval_end = range[k][1];
      iv[k].reg = &regs[k];
   }
   TreeLog t;
   for (unsigned k = 0; k < 4; k++)
      qsc_reg_interval_insert(&t.ctx, &iv[k]);
   /* the vector took both components under it */
   EXPECT_EQ(iv[0].parent, &iv[2]);
   EXPECT_EQ(iv[1].parent, &iv[2]);
   EXPECT_EQ(t.ctx.intervals.size(), 2u);
   EXPECT_EQ(TreeLog::log, (std::vector<std::string>{"add 2", "add 4", "delete 2", "delete 4", "add 0", "add 10"}));
   TreeLog::log.clear();
   qsc_reg_interval_remove(&t.ctx, &iv[2]);
   EXPECT_EQ(TreeLog::log, (std::vector<std::string>{"delete 0", "readd 0>2", "readd 0>4"}));
   EXPECT_EQ(iv[0].parent, nullptr);
   EXPECT_FALSE(iv[2].inserted);
   /* a component inserted again nests under a new vector; remove_all keeps it attached */
   qsc_reg_interval_insert(&t.ctx, &iv[2]);
   TreeLog::log.clear();
   qsc_reg_interval_remove_all(&t.ctx, &iv[2]);
   EXPECT_EQ(TreeLog::log, (std::vector<std::string>{"delete 0"}));
   EXPECT_EQ(iv[0].parent, &iv[2]);
   EXPECT_FALSE(iv[0].inserted);
   EXPECT_EQ(t.ctx.intervals.size(), 1u);
}

/* The sorted-map tree the slot array replaced, kept as the model it must match. */
namespace model_tree {
struct ctx {
   qsc_interval_tree intervals;
   std::vector<std::string> *log;
};
static uint32_t s(const qsc_reg_interval *i) { return i->reg->interval_start; }
static uint32_t e(const qsc_reg_interval *i) { return i->reg->interval_end; }
static void insert(ctx *c, qsc_reg_interval *iv, const std::function<std::string(qsc_reg_interval *)> &name)
{
   iv->parent = NULL;
   iv->children.clear();
   qsc_interval_tree *tree = &c->intervals;
   for (;;) {
      auto it = tree->upper_bound(s(iv));
      if (it != tree->begin() && e(std::prev(it)->second) > s(iv))
         --it;
      if (it == tree->end() || s(it->second) >= e(iv))
         break;
      qsc_reg_interval *r = it->second;
      if (s(r) >= s(iv) && e(r) <= e(iv)) {
         while (it != tree->end() && s(it->second) < e(iv)) {
            qsc_reg_interval *ch = it->second;
            if (tree == &c->intervals)
               c->log->push_back("delete " + name(ch));
            it = tree->erase(it);
            ch->parent = iv;
            iv->children[s(ch)] = ch;
         }
         break;
      }
      iv->parent = r;
      tree = &r->children;
   }
   if (!iv->parent)
      c->log->push_back("add " + name(iv));
   (*tree)[s(iv)] = iv;
   iv->inserted = true;
}
static void remove(ctx *c, qsc_reg_interval *iv, const std::function<std::string(qsc_reg_interval *)> &name)
{
   qsc_reg_interval *parent = iv->parent;
   if (parent) {
      parent->children.erase(s(iv));
   } else {
      c->log->push_back("delete " + name(iv));
      c->intervals.erase(s(iv));
   }
   for (auto &kv : iv->children) {
      qsc_reg_interval *ch = kv.second;
      ch->parent = parent;
      if (parent) {
         parent->children[s(ch)] = ch;
      } else {
         c->log->push_back("readd " + name(iv) + ">" + name(ch));
         c->intervals[s(ch)] = ch;
      }
   }
   iv->children.clear();
   iv->inserted = false;
}
static void mark(qsc_reg_interval *i)
{
   i->inserted = false;
   for (auto &kv : i->children)
      mark(kv.second);
}
static void remove_all(ctx *c, qsc_reg_interval *iv, const std::function<std::string(qsc_reg_interval *)> &name)
{
   c->log->push_back("delete " + name(iv));
   c->intervals.erase(s(iv));
   mark(iv);
}
} // namespace model_tree

/* Random nested and overlapping sets across bitset words, removed alone or
 * whole from the top as the allocators do (no empty ones: a start taken
 * twice can leave an entry behind that later nests in itself):
 * every callback, parent, child list and walk of the top level must match
 * the model's. */
TEST(QscRaIntervals, SlotTreeMatchesSortedMapModel)
{
   std::mt19937 rng(7);
   /* The last rounds spread their starts past the words a clear always
    * empties, over words it empties only once an entry went there. */
   for (unsigned round = 0; round < 80; round++) {
      const unsigned n = 48;
      std::vector<qsc_reg> regs(n);
      for (unsigned k = 0; k < n;) {
         const uint32_t base = round >= 60 ? rng() % 20000 : (round & 1) ? rng() % 1200 : rng() % 180;
         const uint32_t elem = 1u << (rng() % 3), comps = 1 + rng() % 4;
         const unsigned shape = rng() % 8;
         uint32_t len = shape == 0 ? 1 + rng() % 40 : elem * comps;
         regs[k].interval_start = base;
         regs[k].interval_end = base + len;
         k++;
         if (shape >= 4)
            for (uint32_t c = 0; c < comps && k < n; c++, k++) {
               regs[k].interval_start = base + c * elem;
               regs[k].interval_end = base + (c + 1) * elem;
            }
      }
      std::vector<qsc_reg_interval> got(n), want(n);
      for (unsigned k = 0; k < n; k++) {
         got[k] = {};
         want[k] = {};
         got[k].reg = want[k].reg = &regs[k];
      }
      auto gname = [&](qsc_reg_interval *i) { return std::to_string(i - got.data()); };
      auto wname = [&](qsc_reg_interval *i) { return std::to_string(i - want.data()); };
      TreeLog t;
      t.name_of = gname;
      std::vector<std::string> wlog;
      model_tree::ctx m{{}, &wlog};
      for (unsigned step = 0; step < 400; step++) {
         const unsigned k = rng() % n, op = rng() % 16;
         if (op == 0) {
            t.ctx.intervals.clear();
            m.intervals.clear();
            for (unsigned j = 0; j < n; j++)
               got[j].inserted = want[j].inserted = false;
         } else if (!got[k].inserted) {
            qsc_reg_interval_insert(&t.ctx, &got[k]);
            model_tree::insert(&m, &want[k], wname);
         } else if (op < 5 && !got[k].parent) {
            qsc_reg_interval_remove_all(&t.ctx, &got[k]);
            model_tree::remove_all(&m, &want[k], wname);
         } else {
            qsc_reg_interval_remove(&t.ctx, &got[k]);
            model_tree::remove(&m, &want[k], wname);
         }
         ASSERT_EQ(TreeLog::log, wlog) << "round " << round << " step " << step << " op " << op << " on " << k;
         TreeLog::log.clear();
         wlog.clear();
         std::vector<std::pair<uint32_t, long>> gtop, wtop;
         for (auto &kv : t.ctx.intervals)
            gtop.push_back({kv.first, kv.second - got.data()});
         for (auto &kv : m.intervals)
            wtop.push_back({kv.first, kv.second - want.data()});
         ASSERT_EQ(gtop, wtop) << "round " << round << " step " << step;
         ASSERT_EQ(t.ctx.intervals.size(), m.intervals.size());
         for (unsigned j = 0; j < n; j++) {
            ASSERT_EQ(got[j].inserted, want[j].inserted) << j;
            ASSERT_EQ(got[j].parent ? got[j].parent - got.data() : -1, want[j].parent ? want[j].parent - want.data() : -1)
               << "round " << round << " step " << step << " interval " << j;
            std::vector<std::pair<uint32_t, long>> gc, wc;
            for (auto &kv : got[j].children)
               gc.push_back({kv.first, kv.second - got.data()});
            for (auto &kv : want[j].children)
               wc.push_back({kv.first, kv.second - want.data()});
            ASSERT_EQ(gc, wc) << j;
         }
      }
   }
}

} // namespace

namespace {

/* A value with the links qsc_unit_chains keeps in it. */
struct ChainedValue {
   ChainedValue *placed_prev = nullptr, *placed_next = nullptr;
   uint16_t placed_key = 0;
   bool placed = false;
};

/* Random arrivals and departures, starts crowded on a few units, around word
 * edges, past the last unit (the sorted last chain) and across all 16 bits:
 * every walk, last value and search by start must match the sorted vector
 * with equal keys in arrival order that the chains replaced. */
TEST(QscRaUnitChains, MatchesSortedVectorModel)
{
   constexpr unsigned units = 384;
   std::mt19937 rng(11);
   auto chains = std::make_unique<qsc_unit_chains<ChainedValue, units>>();
   for (unsigned round = 0; round < 60; round++) {
      const unsigned mode = round % 5;
      auto key_of = [&]() -> uint16_t {
         switch (mode) {
         case 0: return (uint16_t)(rng() % 6);
         case 1: return (uint16_t)(rng() % units);
         case 2: return (uint16_t)(60 + rng() % 10 + (rng() % 2) * 64);
         case 3: return (uint16_t)(units - 12 + rng() % 30);
         default: return (uint16_t)(rng() % 3 ? rng() % 65536 : 65535 - rng() % 3);
         }
      };
      std::vector<ChainedValue> vals(40);
      qsc_flat_map<uint16_t, ChainedValue *> model;
      for (unsigned step = 0; step < 500; step++) {
         ChainedValue *v = &vals[rng() % vals.size()];
         const unsigned op = rng() % 32;
         if (op == 0) {
            chains->clear();
            model.clear();
         } else if (!v->placed) {
            const uint16_t key = key_of();
            chains->add(v, key);
            model.insert_last(key, v);
         } else {
            chains->remove(v);
            auto it = model.lower_bound(v->placed_key);
            while (it->second != v)
               ++it;
            model.erase(it);
         }
         SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
         std::vector<std::pair<unsigned, ChainedValue *>> got, want;
         for (ChainedValue *c = chains->first(); c; c = chains->next(c))
            got.push_back({c->placed_key, c});
         for (auto &kv : model)
            want.push_back({kv.first, kv.second});
         ASSERT_EQ(got, want);
         ASSERT_EQ(chains->last(), model.empty() ? nullptr : std::prev(model.end())->second);
         for (ChainedValue &c : vals)
            ASSERT_EQ(c.placed, std::any_of(want.begin(), want.end(), [&](auto &w) { return w.second == &c; }));
         /* The last value not past a start, and the first past it after. */
         for (unsigned q = 0; q < 4; q++) {
            const uint16_t key = q == 3 && !want.empty() ? want[rng() % want.size()].first : key_of();
            auto ub = model.upper_bound(key);
            ChainedValue *l = chains->last_upto(key);
            ASSERT_EQ(l, ub == model.begin() ? nullptr : std::prev(ub)->second) << "key " << key;
            ASSERT_EQ(l ? chains->next(l) : chains->first(), ub == model.end() ? nullptr : ub->second) << "key " << key;
         }
      }
      /* Before the values go. */
      chains->clear();
   }
}

/* A value saved to private memory around a write over its register comes
 * back through the lowered spill and reload; the checker follows the slot. */
TEST(QscRaChecker, FollowsSpillSlots)
{
   for (bool reload : {true, false}) {
      SCOPED_TRACE(reload);
      Ra r;
      qsc_block *b = r.block();
      qsc_reg *x = Ra::imm(b, 5);
      qsc_instr *e = Ra::end(b, {x});
      const unsigned base = QSC_REG_NUM(20, 0); /* a register nothing else uses */
      r.checker.record(r.ir, true);
      ASSERT_EQ(qsc_ra(r.v), 0);
      /* spill x at 4092 (past the encodable offsets with its 4 bytes), clobber, reload */
      qsc_instr *sp = qsc_instr_create_at(qsc_before_instr(e), OPC_SPILL_MACRO, 0, 3);
      qsc_src_create(sp, base, 0);
      qsc_src_create(sp, x->num, 0);
      qsc_src_create(sp, 0, QSC_REG_IMMED)->uim_val = 1;
      sp->cat6.dst_offset = 4092;
      qsc_instr *clobber = qsc_instr_create_at(qsc_before_instr(e), OPC_MOV, 1, 1);
      qsc_dst_create(clobber, x->num, 0);
      qsc_src_create(clobber, 0, QSC_REG_IMMED)->uim_val = 77;
      clobber->cat1.from_type = clobber->cat1.to_type = QSC_TYPE_U32;
      if (reload) {
         qsc_instr *rl = qsc_instr_create_at(qsc_before_instr(e), OPC_RELOAD_MACRO, 1, 3);
         qsc_dst_create(rl, x->num, 0);
         qsc_src_create(rl, base, 0);
         qsc_src_create(rl, 0, QSC_REG_IMMED)->iim_val = 4092;
         qsc_src_create(rl, 0, QSC_REG_IMMED)->uim_val = 1;
      }
      qsc_lower_spill(r.ir);
      EXPECT_EQ(r.count(OPC_MOV), 2u + (reload ? 4u : 2u)); /* base moves around each access */
      const std::string err = r.checker.check(r.ir);
      if (reload)
         EXPECT_EQ(err, "");
      else
         EXPECT_NE(err.find("(end) source 0"), std::string::npos) << err;
   }
}

/* A repeated move copies element k of its source with (r), else the one
 * source element into every destination element: the shared-register
 * reloads of whole vectors take this form. */
TEST(QscRaChecker, FollowsRepeatedMoves)
{
   for (bool steps : {true, false}) {
      SCOPED_TRACE(steps);
      Ra r;
      qsc_block *b = r.block();
      qsc_reg *v = Ra::collect(b, {Ra::imm(b, 1), Ra::imm(b, 2), Ra::imm(b, 3), Ra::imm(b, 4)});
      qsc_instr *e = Ra::end(b, {v});
      r.checker.record(r.ir, true);
      ASSERT_EQ(qsc_ra(r.v), 0);
      const unsigned at = e->srcs[0]->num, away = QSC_REG_NUM(20, 0); /* a register nothing else uses */
      auto move4 = [&](unsigned to, unsigned from, unsigned from_flags) {
         qsc_instr *m = qsc_instr_create_at(qsc_before_instr(e), OPC_MOV, 1, 1);
         qsc_dst_create(m, to, 0)->wrmask = 0xf;
         qsc_reg *src = qsc_src_create(m, from, from_flags);
         src->wrmask = 0xf;
         m->repeat = 3;
         m->cat1.from_type = m->cat1.to_type = QSC_TYPE_U32;
         return src;
      };
      move4(away, at, QSC_REG_R);
      for (unsigned k = 0; k < 4; k++) { /* clobber all four, one plain move each */
         qsc_instr *m = qsc_instr_create_at(qsc_before_instr(e), OPC_MOV, 1, 1);
         qsc_dst_create(m, at + k, 0);
         qsc_src_create(m, 0, QSC_REG_IMMED)->uim_val = 77;
         m->cat1.from_type = m->cat1.to_type = QSC_TYPE_U32;
      }
      move4(at, away, steps ? (unsigned)QSC_REG_R : 0u);
      const std::string err = r.checker.check(r.ir);
      if (steps)
         EXPECT_EQ(err, "");
      else
         EXPECT_NE(err.find("(end) source 0: unit " + std::to_string(at * 2 + 2)), std::string::npos) << err;
   }
}

/* The address register a0.x (number 244) is no general register: a half
 * a0.x destination (a texture instruction's, under the alias mova quirk)
 * leaves r30.z, whose units a half register 244 would have, alone. */
TEST(QscRaChecker, AddressRegisterIsNoGeneralRegister)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *x = Ra::imm(b, 5);
   qsc_instr *e = Ra::end(b, {x});
   r.checker.record(r.ir, true);
   ASSERT_EQ(qsc_ra(r.v), 0);
   const unsigned r30z = QSC_REG_NUM(30, 2);
   qsc_instr *m = qsc_instr_create_at(qsc_before_instr(e), OPC_MOV, 1, 1);
   qsc_dst_create(m, r30z, 0);
   qsc_src_create(m, e->srcs[0]->num, 0);
   m->cat1.from_type = m->cat1.to_type = QSC_TYPE_U32;
   qsc_instr *a0 = qsc_instr_create_at(qsc_before_instr(e), OPC_MOV, 1, 1);
   qsc_dst_create(a0, QSC_REGID_A0, QSC_REG_HALF);
   qsc_src_create(a0, 0, QSC_REG_IMMED | QSC_REG_HALF)->uim_val = 3;
   a0->cat1.from_type = a0->cat1.to_type = QSC_TYPE_U16;
   e->srcs[0]->num = r30z;
   EXPECT_EQ(r.checker.check(r.ir), "");
}

} // namespace

namespace {

TEST(QscRa, EmptyProgram)
{
   Ra r;
   EXPECT_EQ(qsc_ra(r.v), 0);
   r.dev.compiler->debug |= QSC_DBG_SPILLALL; /* nothing to spill either */
   EXPECT_EQ(qsc_ra(r.v), 0);
}

} // namespace

namespace {

/* Fixed sources that are components of one live vector move the vector: at
 * the vector's own distance both land; at another distance the variant fails
 * rather than read a moved value. */
TEST(QscRa, FixedSourcesInsideOneVector)
{
   for (unsigned gap : {1u, 3u}) {
      SCOPED_TRACE(gap);
      Ra r;
      qsc_block *b = r.block();
      qsc_reg *x = Ra::imm(b, 1), *y = Ra::imm(b, 2);
      qsc_reg *v = Ra::collect(b, {x, y});
      qsc_reg *s0 = Ra::split(b, v, 0), *s1 = Ra::split(b, v, 1);
      qsc_instr *c = qsc_instr_create_at_end(b, OPC_CHMASK, 0, 2);
      Ra::use(c, s0)->num = QSC_REG_NUM(5, 0);
      Ra::use(c, s1)->num = (uint16_t)(QSC_REG_NUM(5, 0) + gap);
      qsc_instr *e = Ra::end(b, {v});
      if (gap == 1) {
         r.allocate();
         EXPECT_EQ(e->srcs[0]->num, QSC_REG_NUM(5, 0)); /* the vector moved as a whole */
      } else {
         r.allocate(false);
      }
   }
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Register pressure                                                        */

namespace {

/* Units of the union of the values' interval ranges per file: nested values
 * of one merge set share their units. */
qsc_ra_pressure brute_units(const std::vector<qsc_reg *> &values, bool merged)
{
   std::vector<std::pair<uint32_t, uint32_t>> by[4];
   for (qsc_reg *d : values) {
      const bool half = d->flags & QSC_REG_HALF;
      const std::pair<uint32_t, uint32_t> r(d->interval_start, d->interval_end);
      if (d->flags & QSC_REG_SHARED) {
         by[2].push_back(r);
         if (half)
            by[3].push_back(r);
         continue;
      }
      if (half)
         by[1].push_back(r);
      if (merged || !half)
         by[0].push_back(r);
   }
   unsigned u[4] = {};
   for (unsigned f = 0; f < 4; f++) {
      std::sort(by[f].begin(), by[f].end());
      uint32_t reach = 0;
      for (auto &r : by[f]) {
         const uint32_t from = std::max(r.first, reach);
         if (r.second > from)
            u[f] += r.second - from;
         reach = std::max(reach, r.second);
      }
   }
   return {u[0], u[1], u[2], u[3]};
}

void raise_to(qsc_ra_pressure &m, const qsc_ra_pressure &p)
{
   m.full = std::max(m.full, p.full);
   m.half = std::max(m.half, p.half);
   m.shared = std::max(m.shared, p.shared);
   m.shared_half = std::max(m.shared_half, p.shared_half);
}

bool inside(const qsc_reg *a, const qsc_reg *b)
{
   return a != b && a->interval_start >= b->interval_start && a->interval_end <= b->interval_end;
}

/* Live sets before and after every instruction, walked back from each
 * block's live-out set, with the destinations counted at their
 * instruction. */
qsc_ra_pressure brute_pressure(qsc_ir *ir, qsc_liveness *live, bool merged)
{
   qsc_ra_pressure m = {};
   auto counted = [](const qsc_reg *s) { return s && ra_reg_is_src(s) && s->def->name; };
   qsc_foreach_block (b, &ir->blocks) {
      std::set<qsc_reg *> cur, entry;
      for (unsigned n = 1; n < live->definitions_count; n++) {
         if (qsc_live_test(live->live_out[b->index], n))
            cur.insert(live->definitions[n]);
         if (qsc_live_test(live->live_in[b->index], n))
            entry.insert(live->definitions[n]);
      }
      std::vector<qsc_instr *> body;
      qsc_foreach_instr (i, &b->instr_list) {
         if (i->opc == OPC_META_INPUT || i->opc == OPC_META_PHI || i->opc == OPC_META_TEX_PREFETCH) {
            if (i->num_dsts && ra_reg_is_dst(i->dsts[0]))
               entry.insert(i->dsts[0]);
            qsc_reg *d = i->dsts[0];
            if (i->opc == OPC_META_INPUT && d->num != QSC_REGID_INVALID) {
               /* a pre-coloured input holds every unit below its end */
               const unsigned end = (d->num + qsc_reg_elems(d)) * qsc_reg_elem_size(d);
               if (d->flags & QSC_REG_HALF)
                  m.half = std::max(m.half, end);
               else
                  m.full = std::max(m.full, end);
            }
         } else {
            body.push_back(i);
         }
      }
      raise_to(m, brute_units({entry.begin(), entry.end()}, merged));
      for (auto it = body.rbegin(); it != body.rend(); ++it) {
         qsc_instr *i = *it;
         std::set<qsc_reg *> before = cur;
         std::set<qsc_reg *> dsts;
         for (unsigned d = 0; d < i->num_dsts; d++)
            if (ra_reg_is_dst(i->dsts[d]))
               dsts.insert(i->dsts[d]);
         for (qsc_reg *d : dsts)
            before.erase(d);
         for (unsigned s = 0; s < i->num_srcs; s++)
            if (counted(i->srcs[s]))
               before.insert(i->srcs[s]->def);
         std::set<qsc_reg *> at = cur;
         at.insert(dsts.begin(), dsts.end());
         for (unsigned s = 0; s < i->num_srcs; s++) {
            qsc_reg *v = counted(i->srcs[s]) ? i->srcs[s]->def : nullptr;
            if (v && !cur.count(v))
               for (qsc_reg *o : before)
                  if (inside(o, v))
                     at.insert(v); /* a killed value with live parts leaves after them */
         }
         std::set<qsc_reg *> early = before;
         auto alone = [&](qsc_reg *v) {
            for (qsc_reg *o : before)
               if (inside(o, v) || inside(v, o))
                  return false;
            return true;
         };
         for (qsc_reg *d : dsts) {
            /* a tied destination takes its source's place when that dies here */
            const bool takes_over =
               d->tied && (d->tied->flags & QSC_REG_FIRST_KILL) && counted(d->tied) && alone(d->tied->def);
            if ((d->tied && !takes_over) || (d->flags & QSC_REG_EARLY_CLOBBER))
               early.insert(d);
         }
         raise_to(m, brute_units({at.begin(), at.end()}, merged));
         raise_to(m, brute_units({early.begin(), early.end()}, merged));
         cur = before;
      }
   }
   return m;
}

void expect_pressure(const qsc_ra_pressure &a, const qsc_ra_pressure &b)
{
   EXPECT_EQ(a.full, b.full);
   EXPECT_EQ(a.half, b.half);
   EXPECT_EQ(a.shared, b.shared);
   EXPECT_EQ(a.shared_half, b.shared_half);
}

TEST(QscRaPressure, RandomProgramsMatchTheLiveUnits)
{
   for (unsigned seed = 1; seed <= 120; seed++) {
      SCOPED_TRACE(seed);
      const bool merged = seed % 2;
      Ra r(630, 0x60300ffull);
      r.dev.compiler->shared_half_full_regs = merged;
      RandomProgram g(r, seed, seed % 3 != 0);
      switch (seed % 3) {
      case 0: g.straight(true, 2); break;
      case 1: g.diamond(true, 2); break;
      default: g.loop(true, 2); break;
      }
      qsc_calc_dominance(r.ir);
      qsc_create_parallel_copies(r.ir);
      qsc_liveness *l = r.merge();
      qsc_ra_pressure got;
      qsc_calc_pressure(r.v, l, &got);
      expect_pressure(got, brute_pressure(r.ir, l, merged));
   }
}

TEST(QscRaPressure, HandTables)
{
   for (unsigned k = 0; k < 4; k++) {
      const bool merged = k & 1, pre = k & 2;
      SCOPED_TRACE(k);
      Ra r;
      r.dev.compiler->shared_half_full_regs = merged;
      qsc_block *b = r.block();
      qsc_instr *in = qsc_instr_create_at_end(b, OPC_META_INPUT, 1, 0);
      qsc_reg *vin = Ra::def(in, 0, 0xf);
      if (pre)
         vin->num = 40; /* r10.x: r0 to r10.w stay taken */
      qsc_reg *h0 = Ra::imm(b, 1, QSC_REG_HALF), *h1 = Ra::imm(b, 2, QSC_REG_HALF);
      qsc_reg *s0 = Ra::imm(b, 3, QSC_REG_SHARED);
      qsc_reg *sh = Ra::imm(b, 4, QSC_REG_SHARED | QSC_REG_HALF);
      qsc_reg *x = Ra::add(b, Ra::split(b, vin, 0), Ra::split(b, vin, 3));
      qsc_reg *hs = Ra::add(b, h0, h1);
      Ra::end(b, {x, hs, s0, sh});
      qsc_calc_dominance(r.ir);
      qsc_create_parallel_copies(r.ir);
      qsc_liveness *l = r.merge();
      qsc_ra_pressure got;
      qsc_calc_pressure(r.v, l, &got);
      /* the vec4 with both halves while they are all live; its splits sit inside it */
      EXPECT_EQ(got.full, pre ? 88u : merged ? 10u : 8u);
      EXPECT_EQ(got.half, 2u); /* the killed halves leave before their sum arrives */
      EXPECT_EQ(got.shared, 3u); /* a full and a half shared value */
      EXPECT_EQ(got.shared_half, 1u);
   }
}

/* Each value's set as the name of its first member and its offset from it. */
std::vector<std::pair<unsigned, int>> merge_partition(qsc_liveness *l)
{
   std::vector<std::pair<unsigned, int>> p;
   for (unsigned n = 1; n < l->definitions_count; n++) {
      const qsc_reg *d = l->definitions[n];
      if (!d->merge_set) {
         p.push_back({n, 0});
         continue;
      }
      const qsc_reg *first = d->merge_set->regs[0];
      p.push_back({first->name, (int)d->merge_set_offset - (int)first->merge_set_offset});
   }
   return p;
}

/* The walk asks the allocator's own filters by name: on random programs,
 * some registers out of SSA or in an address register, the names, marks and
 * sets are those of the filters asked whole, as any others are. */
TEST(QscRaLiveness, AllocatorFiltersByNameMatchTheWholeFilters)
{
   const auto state = [](Ra &r, qsc_liveness *l) {
      std::vector<uint64_t> s = {l->definitions_count};
      qsc_foreach_block (b, &r.ir->blocks)
         qsc_foreach_instr (i, &b->instr_list) {
            for (unsigned d = 0; d < i->num_dsts; d++)
               s.insert(s.end(), {i->dsts[d]->flags, i->dsts[d]->name});
            for (unsigned k = 0; k < i->num_srcs; k++)
               s.push_back(i->srcs[k] ? i->srcs[k]->flags : ~0ull);
         }
      for (unsigned bi = 0; bi < l->block_count; bi++)
         for (unsigned n = 0; n < l->definitions_count; n++)
            s.push_back(qsc_live_test(l->live_in[bi], n) | qsc_live_test(l->live_out[bi], n) << 1);
      return s;
   };
   unsigned counted = 0;
   for (unsigned seed = 1; seed <= 200; seed++) {
      SCOPED_TRACE(seed);
      Ra r[2];
      for (Ra &x : r) {
         RandomProgram g(x, seed, true);
         switch (seed % 3) {
         case 0: g.straight(true, 2); break;
         case 1: g.diamond(true, 2); break;
         default: g.loop(true, 2); break;
         }
         unsigned k = 0;
         qsc_foreach_block (b, &x.ir->blocks)
            qsc_foreach_instr (i, &b->instr_list) {
               for (unsigned d = 0; d < i->num_dsts; d++, k++) {
                  if (k % 11 == 5)
                     i->dsts[d]->flags &= ~QSC_REG_SSA;
                  else if (k % 13 == 7)
                     i->dsts[d]->num = QSC_REGID_A0;
               }
               for (unsigned n = 0; n < i->num_srcs; n++, k++)
                  if (i->srcs[n] && k % 7 == 3)
                     i->srcs[n]->flags &= ~QSC_REG_SSA;
            }
      }
      qsc_liveness *whole = qsc_calc_liveness_for(
         r[1].mem, r[1].ir, [](const qsc_reg *x) { return ra_reg_is_src(x); },
         [](const qsc_reg *x) { return ra_reg_is_dst(x); });
      counted += whole->definitions_count;
      EXPECT_EQ(state(r[0], r[0].liveness()), state(r[1], whole));
   }
   EXPECT_GT(counted, 2000u);
}

/* Each value's set whole: its members in order with their offsets, then
 * its size and alignment. */
std::vector<int> merge_sets_whole(qsc_liveness *l)
{
   std::vector<int> w;
   for (unsigned n = 1; n < l->definitions_count; n++) {
      const qsc_merge_set *s = l->definitions[n]->merge_set;
      w.push_back(s ? (int)s->regs_count : 0);
      for (unsigned k = 0; s && k < s->regs_count; k++)
         w.insert(w.end(), {(int)s->regs[k]->name, (int)s->regs[k]->merge_set_offset});
      if (s)
         w.insert(w.end(), {s->size, s->alignment});
   }
   return w;
}

/* The merge run checks two sets against each other only, skips the
 * liveness where they meet only in one value, keeps sets of one value out of
 * the arena until a merge keeps them and finds copies without a call per
 * instruction; the copies coalesced one at a time with the whole walk must
 * come to the same sets, member by member, halves and fulls mixed. */
TEST(QscRaMerge, RandomProgramsMatchTheWholeWalk)
{
   unsigned merged = 0;
   for (unsigned seed = 1; seed <= 200; seed++) {
      SCOPED_TRACE(seed);
      Ra a, b;
      RandomProgram(a, seed).straight(seed % 2, 2);
      RandomProgram(b, seed).straight(seed % 2, 2);
      qsc_liveness *la = a.merge();
      qsc_calc_dominance(b.ir);
      qsc_liveness *lb = b.liveness();
      qsc_index_instrs_for_merge_sets(b.ir);
      qsc_foreach_block (blk, &b.ir->blocks)
         qsc_foreach_instr (i, &blk->instr_list)
            qsc_aggressive_coalesce(lb, i);
      EXPECT_EQ(merge_partition(la), merge_partition(lb));
      EXPECT_EQ(merge_sets_whole(la), merge_sets_whole(lb));
      for (unsigned n = 1; n < la->definitions_count; n++)
         merged += la->definitions[n]->merge_set && la->definitions[n]->merge_set->regs_count > 1;
   }
   EXPECT_GT(merged, 1000u);
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Spilling                                                                 */

namespace {

/* Random straight-line, diamond and loop programs on a small file and with
 * "spillall": each one that allocates keeps every value through its slots,
 * across block edges and phis. QSC_SPILL_SEED picks one seed, and
 * QSC_SPILL_DUMP prints its program at each step. */
TEST(QscRaSpill, RandomProgramsPassTheChecker)
{
   unsigned ok = 0, spilled = 0;
   const bool every = each_seed("QSC_SPILL_SEED", 480, [&](unsigned seed, bool print) {
      Ra r(630, 0x60300ffull);
      const bool all = seed % 2;
      if (all)
         r.dev.compiler->debug |= QSC_DBG_SPILLALL;
      else
         make_small_file(r);
      if (print)
         r.dev.compiler->debug |= QSC_DBG_OPTMSGS;
      if (seed % 12 == 5)
         r.dev.compiler->shared_half_full_regs = false; /* separate half file */
      RandomProgram g(r, seed, seed % 8 == 3);
      const unsigned scale = all ? 1 + seed % 3 : 8;
      switch (seed / 2 % 3) {
      case 0: g.straight(true, scale); break;
      case 1: g.diamond(true, scale); break;
      default: g.loop(true, scale); break;
      }
      if (!all) {
         /* The end reads a few values only: what one instruction pins must
          * fit the small file. */
         qsc_foreach_block (b, &r.ir->blocks)
            qsc_foreach_instr (i, &b->instr_list)
               if (i->opc == OPC_END)
                  i->num_srcs = std::min(i->num_srcs, 6u);
      }
      ASSERT_EQ(qsc_ssa_verify(r.ir), "");
      if (allocate_checked(r) != 0)
         return; /* the allocator's compaction of a file filled to the last unit */
      ok++;
      spilled += r.count(OPC_STP) > 0;
      EXPECT_GE(r.v->private_mem_size, r.count(OPC_STP) ? 2u : 0u);
   });
   if (every) {
      EXPECT_GT(ok, 400u);
      EXPECT_GT(spilled, 80u); /* most evictions here are recomputed immediates */
   }
}

/* One instruction reading more than the file holds cannot be placed, in a
 * single block or after a join: the variant fails. */
TEST(QscRaSpill, UnplaceableFailsCleanly)
{
   for (bool branchy : {false, true}) {
      SCOPED_TRACE(branchy);
      Ra r;
      make_small_file(r);
      std::vector<qsc_reg *> vals;
      qsc_block *b;
      if (branchy) {
         auto bs = r.diamond();
         Ra::join(bs);
         b = bs[3];
      } else {
         b = r.block();
      }
      for (unsigned k = 0; k < 60; k++)
         vals.push_back(Ra::imm(b, k));
      qsc_instr *e = qsc_instr_create_at_end(b, OPC_END, 0, (unsigned)vals.size());
      for (qsc_reg *d : vals)
         Ra::use(e, d);
      EXPECT_NE(qsc_ra(r.v), 0);
   }
}

/* Random loops with every value spilled pass the checker; without their
 * stores, the back edge's or all of them, the slots the reloads read were
 * never written along some way there, and the checker names such a reload:
 * what the loop's first pass guesses for its header's slots never stands
 * for a store. */
TEST(QscRaSpill, LoopsWithoutTheirStoresFailTheChecker)
{
   unsigned back_edge = 0, all = 0, loops = 0, reloading = 0;
   for (unsigned seed = 1; seed <= 40; seed++) {
      SCOPED_TRACE(seed);
      for (bool only_back_edge : {true, false}) {
         Ra r(630, 0x60300ffull);
         r.dev.compiler->debug |= QSC_DBG_SPILLALL;
         RandomProgram g(r, seed);
         g.loop(true, 1 + seed % 3);
         if (allocate_checked(r) != 0)
            continue;
         /* the back edge: the block whose successor comes before it */
         std::vector<qsc_block *> order;
         qsc_foreach_block (b, &r.ir->blocks)
            order.push_back(b);
         unsigned removed = 0;
         for (size_t k = 0; k < order.size(); k++) {
            qsc_block *succ = order[k]->succs[0];
            const bool back = succ && std::find(order.begin(), order.begin() + k + 1, succ) != order.begin() + k + 1;
            if (only_back_edge && !back)
               continue;
            qsc_foreach_instr_safe (i, &order[k]->instr_list)
               if (i->opc == OPC_STP && i->num_srcs == 3) {
                  qsc_list_del(&i->node);
                  removed++;
               }
         }
         const std::string err = r.checker.check(r.ir);
         if (only_back_edge) {
            loops += removed > 0;
            back_edge += removed > 0 && !err.empty();
         } else if (r.count(OPC_LDP)) {
            reloading++;
            all += !err.empty();
         }
      }
   }
   printf("%u of %u programs without their stores and %u of %u without the back edge's faulted\n", all, reloading,
          back_edge, loops);
   EXPECT_GE(all * 10, reloading * 9);
   EXPECT_GT(loops, 10u);
   EXPECT_GE(back_edge * 2, loops);
}

/* Spill slots: a half value takes 2 bytes per component at an even byte, a
 * full one 4 at a multiple of 4, after the private memory already used; an
 * evicted immediate is recomputed, never stored. */
TEST(QscRaSpill, SlotsAndRecomputation)
{
   Ra r;
   r.dev.compiler->debug |= QSC_DBG_SPILLALL;
   r.v->private_mem_size = 6;
   qsc_block *b = r.block();
   std::vector<qsc_reg *> xs;
   qsc_reg *h = Ra::add(b, Ra::imm(b, 1, QSC_REG_HALF), Ra::imm(b, 2, QSC_REG_HALF));
   for (unsigned k = 0; k < 4; k++)
      xs.push_back(Ra::add(b, Ra::imm(b, 10 + k), Ra::imm(b, 20 + k)));
   qsc_reg *sum = xs[0];
   for (unsigned k = 1; k < 4; k++)
      sum = Ra::add(b, sum, xs[k]);
   Ra::end(b, {sum, h, xs[1]});
   r.allocate();
   unsigned stores = 0;
   qsc_foreach_instr (i, &b->instr_list) {
      if (i->opc != OPC_STP)
         continue;
      stores++;
      const bool half = i->srcs[1]->flags & QSC_REG_HALF;
      EXPECT_GE(i->cat6.dst_offset, 6);
      EXPECT_EQ(i->cat6.dst_offset % (half ? 2 : 4), 0);
      /* only computed values are stored: immediates are moved again */
      EXPECT_FALSE(i->srcs[1]->flags & QSC_REG_IMMED);
   }
   EXPECT_GT(stores, 0u);
   EXPECT_GT(r.v->private_mem_size, 6u);
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Spilling across blocks                                                   */

namespace {

/* What the allocator runs before spilling, then the spiller with the given
 * full and half limits. */
void spill_at(Ra &r, unsigned full, unsigned half = 192)
{
   qsc_calc_dominance(r.ir);
   qsc_create_parallel_copies(r.ir);
   qsc_liveness *l = r.merge();
   const qsc_ra_reg_file_limits lim = {full, half, 64, 32};
   ASSERT_TRUE(qsc_spill(r.v, &l, &lim));
   ASSERT_EQ(qsc_ssa_verify(r.ir), "");
}

std::vector<qsc_instr *> all_of(qsc_block *b, uint32_t opc)
{
   std::vector<qsc_instr *> v;
   qsc_foreach_instr (i, &b->instr_list)
      if (i->opc == opc)
         v.push_back(i);
   return v;
}

/* A value the spiller cannot recompute. */
qsc_reg *computed(qsc_block *b, uint32_t k) { return Ra::add(b, Ra::imm(b, k), Ra::imm(b, k + 100)); }

/* Fixtures, each built twice: once spilled alone with small limits and
 * looked at, once allocated with "spillall" under the checker. */
enum Fixture { ONE_BRANCHING_PRED, LOOP_BACK_EDGE, IMMEDIATE_PHI_SOURCE, VEC4_TAIL };

std::vector<qsc_block *> build(Ra &r, Fixture which)
{
   auto b = r.blocks(which == VEC4_TAIL ? 2 : 4);
   switch (which) {
   case ONE_BRANCHING_PRED: {
      /* b0 holds six values over a branch; each side reads two */
      std::vector<qsc_reg *> x;
      for (unsigned k = 0; k < 6; k++)
         x.push_back(computed(b[0], k));
      Ra::branch(b[0], x[5], b[1], b[2]);
      Ra::add(b[1], x[0], x[1]);
      Ra::jump(b[1], b[3]);
      Ra::add(b[2], x[2], x[3]);
      Ra::edge(b[2], 0, b[3]);
      Ra::end(b[3], {x[0], x[2], x[4]});
      break;
   }
   case LOOP_BACK_EDGE: {
      /* values live around a loop whose body needs the whole file; one of
       * them is read in the body */
      std::vector<qsc_reg *> v;
      for (unsigned k = 0; k < 3; k++)
         v.push_back(computed(b[0], k));
      qsc_reg *i0 = computed(b[0], 50), *inv = computed(b[0], 60);
      Ra::edge(b[0], 0, b[1]);
      qsc_reg *p = Ra::phi(b[1], {i0, nullptr});
      Ra::branch(b[1], p, b[2], b[3]);
      std::vector<qsc_reg *> t;
      for (unsigned k = 0; k < 4; k++)
         t.push_back(Ra::add(b[2], k % 2 ? p : inv, computed(b[2], 10 + k)));
      qsc_reg *sum = t[0];
      for (unsigned k = 1; k < 4; k++)
         sum = Ra::add(b[2], sum, t[k]);
      Ra::phi_src(p, 1, sum);
      Ra::jump(b[2], b[1]);
      Ra::end(b[3], {v[0], v[1], v[2], p});
      break;
   }
   case IMMEDIATE_PHI_SOURCE: {
      qsc_reg *c = computed(b[0], 1);
      Ra::branch(b[0], c, b[1], b[2]);
      Ra::jump(b[1], b[3]);
      qsc_reg *y = Ra::add(b[2], c, c);
      Ra::edge(b[2], 0, b[3]);
      qsc_reg *p = Ra::phi(b[3], {nullptr, y});
      qsc_reg *s = p->instr->srcs[0];
      s->flags = QSC_REG_IMMED;
      s->uim_val = 7;
      Ra::end(b[3], {p, c});
      break;
   }
   case VEC4_TAIL: {
      /* a vec4 and its last two components, evicted together and read again */
      std::vector<qsc_reg *> e;
      for (unsigned k = 0; k < 4; k++)
         e.push_back(computed(b[0], k));
      qsc_reg *vec = Ra::collect(b[0], {e[0], e[1], e[2], e[3]});
      qsc_reg *z = Ra::split(b[0], vec, 2), *w = Ra::split(b[0], vec, 3);
      Ra::edge(b[0], 0, b[1]);
      qsc_reg *sum = computed(b[1], 20);
      for (unsigned k = 1; k < 4; k++)
         sum = Ra::add(b[1], sum, computed(b[1], 20 + k));
      Ra::end(b[1], {vec, z, w, sum});
      break;
   }
   }
   return b;
}

} // namespace

namespace {

TEST(QscRaSpill, AcrossBlocksKeepEveryValue)
{
   for (Fixture f : {ONE_BRANCHING_PRED, LOOP_BACK_EDGE, IMMEDIATE_PHI_SOURCE, VEC4_TAIL}) {
      SCOPED_TRACE(f);
      Ra r;
      r.dev.compiler->debug |= QSC_DBG_SPILLALL;
      build(r, f);
      r.allocate();
      if (f == ONE_BRANCHING_PRED || f == LOOP_BACK_EDGE) {
         EXPECT_GT(r.count(OPC_STP), 0u);
      }
   }
}

/* The definition a phi reads from predecessor k, through the phi copies. */
qsc_reg *phi_input(qsc_instr *phi, unsigned k)
{
   qsc_reg *d = phi->srcs[k]->def;
   qsc_instr *pc = d ? d->instr : nullptr;
   if (!pc || pc->opc != OPC_META_PARALLEL_COPY)
      return d;
   for (unsigned e = 0; e < pc->num_dsts; e++)
      if (pc->dsts[e] == d)
         return pc->srcs[e]->def;
   return nullptr;
}

TEST(QscRaSpill, AcrossBlocksShapes)
{
   {
      /* no phis and no stores for the edge: evicted values are reloaded where read */
      Ra r;
      auto b = build(r, ONE_BRANCHING_PRED);
      spill_at(r, 8);
      for (unsigned k : {1u, 2u})
         EXPECT_TRUE(all_of(b[k], OPC_META_PHI).empty());
      bool after_cmp = false;
      qsc_foreach_instr (i, &b[0]->instr_list) {
         after_cmp |= i->opc == OPC_CMPS_S;
         EXPECT_FALSE(after_cmp && i->opc == OPC_SPILL_MACRO);
      }
      EXPECT_FALSE(all_of(b[1], OPC_RELOAD_MACRO).empty());
      EXPECT_FALSE(all_of(b[2], OPC_RELOAD_MACRO).empty());
   }
   {
      /* the back-edge block stores what the header does not keep and reloads
       * what it does, the header's phis read the reloads, and the values
       * that stay in registers all around need no phi */
      Ra r;
      auto b = build(r, LOOP_BACK_EDGE);
      spill_at(r, 8);
      EXPECT_FALSE(all_of(b[2], OPC_SPILL_MACRO).empty());
      std::vector<qsc_instr *> reloads = all_of(b[2], OPC_RELOAD_MACRO);
      ASSERT_FALSE(reloads.empty());
      std::vector<qsc_instr *> phis = all_of(b[1], OPC_META_PHI);
      unsigned from_reloads = 0;
      for (qsc_instr *phi : phis) {
         qsc_reg *in0 = phi_input(phi, 0), *in1 = phi_input(phi, 1);
         EXPECT_NE(in0, in1);
         from_reloads += in1 && in1->instr->opc == OPC_RELOAD_MACRO;
      }
      EXPECT_GT(from_reloads, 0u);
      EXPECT_LT(phis.size(), 5u); /* the counter and not all four values */
   }
   {
      Ra r;
      auto b = build(r, IMMEDIATE_PHI_SOURCE);
      spill_at(r, 4);
      std::vector<qsc_instr *> phis = all_of(b[3], OPC_META_PHI);
      ASSERT_EQ(phis.size(), 1u);
      std::vector<qsc_instr *> pc = all_of(b[1], OPC_META_PARALLEL_COPY);
      ASSERT_EQ(pc.size(), 1u);
      EXPECT_TRUE(pc[0]->srcs[0]->flags & QSC_REG_IMMED);
      EXPECT_EQ(pc[0]->srcs[0]->uim_val, 7u);
   }
   {
      /* one reload of the vec4; its live components are split out of it */
      Ra r;
      auto b = build(r, VEC4_TAIL);
      spill_at(r, 12);
      std::vector<qsc_instr *> reloads = all_of(b[1], OPC_RELOAD_MACRO);
      ASSERT_EQ(reloads.size(), 1u);
      std::vector<int> offs;
      for (qsc_instr *sp : all_of(b[1], OPC_META_SPLIT))
         if (sp->srcs[0]->def == reloads[0]->dsts[0])
            offs.push_back(sp->split.off);
      EXPECT_EQ(offs, (std::vector<int>{2, 3}));
   }
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Shared-register allocation                                               */

namespace {

/* Random programs with shared values: a shared vector makes the allocator
 * place shared values first; "many" keeps more shared values live than the
 * shared file holds. */
TEST(QscRaShared, RandomProgramsPassTheChecker)
{
   unsigned ok = 0, moved_out = 0;
   const bool all = each_seed("QSC_SHARED_SEED", 300, [&](unsigned seed, bool print) {
      Ra r(630, 0x60300ffull);
      if (print)
         r.dev.compiler->debug |= QSC_DBG_OPTMSGS;
      const bool many = seed % 2;
      if (seed % 3 == 0)
         r.dev.compiler->debug |= QSC_DBG_SPILLALL;
      RandomProgram g(r, seed, true);
      switch (seed % 3) {
      case 0: g.straight(true, 2); break;
      case 1: g.diamond(true, 2); break;
      default: g.loop(true, 2); break;
      }
      qsc_block *first = qsc_container_of(r.ir->blocks.next, qsc_block, node);
      qsc_instr *end = nullptr;
      qsc_foreach_block (bb, &r.ir->blocks)
         qsc_foreach_instr (i, &bb->instr_list)
            if (i->opc == OPC_END)
               end = i;
      ASSERT_TRUE(end);
      /* shared values made at the start and read at the end */
      std::vector<qsc_reg *> sh;
      qsc_instr *at = nullptr;
      qsc_foreach_instr (i, &first->instr_list)
         if (i->opc != OPC_META_INPUT) {
            at = i;
            break;
         }
      auto shared_add = [&](qsc_instr *before, qsc_reg *x, qsc_reg *y) {
         qsc_instr *add = qsc_instr_create_at(qsc_before_instr(before), OPC_ADD_U, 1, 2);
         qsc_reg *d = Ra::def(add, QSC_REG_SHARED);
         Ra::use(add, x);
         Ra::use(add, y);
         return d;
      };
      auto shared_imm = [&](uint32_t k, unsigned half) {
         qsc_instr *mov = qsc_instr_create_at(qsc_before_instr(at), OPC_MOV, 1, 1);
         mov->cat1.from_type = mov->cat1.to_type = half ? QSC_TYPE_U16 : QSC_TYPE_U32;
         qsc_reg *d = Ra::def(mov, QSC_REG_SHARED | half);
         qsc_src_create(mov, 0, QSC_REG_IMMED | half)->uim_val = k;
         return d;
      };
      for (unsigned k = 0; k < 2; k++)
         sh.push_back(shared_imm(1000 + k, 0));
      qsc_instr *vec = qsc_instr_create_at(qsc_before_instr(at), OPC_META_COLLECT, 1, 2);
      qsc_reg *v2 = Ra::def(vec, QSC_REG_SHARED, 3);
      Ra::use(vec, sh[0]);
      Ra::use(vec, sh[1]);
      /* sums of shared values cannot be demoted: the file overflows */
      for (unsigned k = 2; many && k < 40; k++)
         sh.push_back(shared_add(at, sh[k - 2], sh[k - 1]));
      /* at the end: sums of early values read their copies, and the
       * vector's second component is split out of it or of its copy */
      for (unsigned k = 0; many && k < 4; k++)
         sh.push_back(shared_add(end, sh[k * 3], sh.back()));
      for (unsigned k = 0; k < 3; k++)
         sh.push_back(shared_imm(70 + k, QSC_REG_HALF));
      qsc_instr *sp = qsc_instr_create_at(qsc_before_instr(end), OPC_META_SPLIT, 1, 1);
      sh.push_back(Ra::def(sp, QSC_REG_SHARED));
      Ra::use(sp, v2)->wrmask = 3;
      sp->split.off = 1;
      sh.push_back(v2);
      qsc_instr *e = qsc_instr_create_at(qsc_before_instr(end), OPC_END, 0, end->num_srcs + (unsigned)sh.size());
      for (unsigned s = 0; s < end->num_srcs; s++)
         e->srcs[e->num_srcs++] = end->srcs[s];
      for (qsc_reg *d : sh)
         Ra::use(e, d);
      qsc_list_del(&end->node);
      ASSERT_EQ(qsc_ssa_verify(r.ir), "");
      const unsigned before = r.count(OPC_MOV);
      if (allocate_checked(r) != 0)
         return;
      ok++;
      moved_out += many && r.count(OPC_MOV) > before;
   });
   if (all) {
      EXPECT_GT(ok, 250u);
      EXPECT_GT(moved_out, 100u);
   }
}

} // namespace

namespace {

/* What the allocator runs before the shared-register pass, then the pass. */
bool place_shared(Ra &r)
{
   qsc_calc_dominance(r.ir);
   qsc_create_parallel_copies(r.ir);
   qsc_liveness *l = r.merge();
   return qsc_ra_shared(r.v, &l);
}

/* n shared values, each moved from an immediate, filling the shared file. */
std::vector<qsc_reg *> fill_shared(qsc_block *b, unsigned n)
{
   std::vector<qsc_reg *> v;
   for (unsigned k = 0; k < n; k++)
      v.push_back(Ra::imm(b, 500 + k, QSC_REG_SHARED));
   return v;
}

qsc_reg *shared_alu(qsc_block *b, uint32_t opc, std::initializer_list<qsc_reg *> srcs, unsigned flags = 0)
{
   return Ra::alu(b, opc, srcs, QSC_REG_SHARED | flags);
}

qsc_instr *end_reading(qsc_block *b, const std::vector<qsc_reg *> &a, std::initializer_list<qsc_reg *> more = {})
{
   qsc_instr *e = qsc_instr_create_at_end(b, OPC_END, 0, (unsigned)(a.size() + more.size()));
   for (qsc_reg *d : a)
      Ra::use(e, d);
   for (qsc_reg *d : more)
      Ra::use(e, d);
   return e;
}

/* Moves between the files, other than one of the program's own: shared to
 * normal (a copy out) or back. */
unsigned moves(Ra &r, bool into_shared, const qsc_instr *own = nullptr)
{
   unsigned n = 0;
   qsc_foreach_block (b, &r.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         if (i != own && i->opc == OPC_MOV && i->num_srcs == 1 &&
             !(i->srcs[0]->flags & (QSC_REG_IMMED | QSC_REG_CONST)))
            n += (bool)(i->dsts[0]->flags & QSC_REG_SHARED) == into_shared &&
                 (bool)(i->srcs[0]->flags & QSC_REG_SHARED) != into_shared;
   return n;
}

enum SharedCase {
   PHI_DEMOTED,
   LOOP_RESTORE,
   IMMEDIATE_DEMOTES,
   MOVE_F32_U32,
   MOVE_U32_U32,
   MOVE_U32_U16,
   COPIED_PLACE,
   MAD_SWAPPED
};

/* Builds a case; returns the value the case is about. */
qsc_reg *build_shared(Ra &r, SharedCase c)
{
   if (c == PHI_DEMOTED) {
      auto b = r.blocks(4);
      std::vector<qsc_reg *> s = fill_shared(b[0], 32);
      Ra::branch(b[0], Ra::imm(b[0], 1), b[1], b[2]);
      Ra::jump(b[1], b[3]);
      Ra::edge(b[2], 0, b[3]);
      qsc_reg *p = Ra::phi(b[3], {s[0], s[1]}, QSC_REG_SHARED);
      end_reading(b[3], s, {p});
      return p;
   }
   if (c == LOOP_RESTORE) {
      auto b = r.blocks(4);
      std::vector<qsc_reg *> s = fill_shared(b[0], 32);
      qsc_reg *n = Ra::imm(b[0], 1);
      Ra::edge(b[0], 0, b[1]);
      Ra::branch(b[1], n, b[2], b[3]);
      /* a sum of shared values pushes one of them out inside the loop */
      qsc_reg *y = shared_alu(b[2], OPC_ADD_U, {s[0], s[1]});
      Ra::alu(b[2], OPC_ADD_U, {y, n});
      Ra::jump(b[2], b[1]);
      end_reading(b[3], s, {n});
      return nullptr;
   }
   qsc_block *b = r.block();
   std::vector<qsc_reg *> s = fill_shared(b, 32);
   if (c == IMMEDIATE_DEMOTES) {
      qsc_reg *x = shared_alu(b, OPC_ADD_U, {s[0]});
      qsc_src_create(x->instr, 0, QSC_REG_IMMED)->uim_val = 5;
      end_reading(b, s, {x});
      return x;
   }
   /* the sum takes the first place: s[0] moves out, read there for the last time */
   qsc_reg *y = shared_alu(b, OPC_ADD_U, {s[0], s[1]});
   if (c == MAD_SWAPPED) {
      /* a mad of an immediate, s[2] and s[0] finds no room to read s[0]
       * back: demoted, with s[2] swapped to the front */
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_MAD_F32, 1, 3);
      qsc_reg *d = Ra::def(i, QSC_REG_SHARED);
      qsc_src_create(i, 0, QSC_REG_IMMED)->uim_val = 5;
      Ra::use(i, s[2]);
      Ra::use(i, s[0]);
      end_reading(b, s, {y, d});
      return d;
   }
   const bool half = c == MOVE_U32_U16;
   qsc_reg *m = shared_alu(b, OPC_MOV, {s[0]}, half ? (unsigned)QSC_REG_HALF : 0u);
   m->instr->cat1.from_type = c == MOVE_F32_U32 || c == COPIED_PLACE ? QSC_TYPE_F32 : QSC_TYPE_U32;
   m->instr->cat1.to_type = half ? QSC_TYPE_U16 : QSC_TYPE_U32;
   end_reading(b, s, {y, m});
   return m;
}

/* Each case allocated whole under the checker, with and without the
 * narrowing quirk and "spillall". */
TEST(QscRaShared, CasesPassTheChecker)
{
   for (SharedCase c : {PHI_DEMOTED, LOOP_RESTORE, IMMEDIATE_DEMOTES, MOVE_F32_U32, MOVE_U32_U32, MOVE_U32_U16,
                        COPIED_PLACE}) {
      for (unsigned k = 0; k < 4; k++) {
         const bool quirk = k & 1, all = k & 2;
         SCOPED_TRACE(c * 4 + k);
         Ra r(quirk ? 0 : 630, quirk ? 0x44050001ull : 0x60300ffull);
         if (all)
            r.dev.compiler->debug |= QSC_DBG_SPILLALL;
         build_shared(r, c);
         r.allocate();
      }
   }
}

TEST(QscRaShared, Decisions)
{
   {
      SCOPED_TRACE("phi");
      Ra r;
      qsc_reg *p = build_shared(r, PHI_DEMOTED);
      ASSERT_TRUE(place_shared(r));
      EXPECT_FALSE(p->flags & QSC_REG_SHARED);
      /* both copies feeding it now read the shared sources through a move */
      EXPECT_EQ(moves(r, false), 2u);
      for (unsigned k = 0; k < 2; k++) {
         qsc_instr *pc = p->instr->srcs[k]->def->instr;
         ASSERT_EQ(pc->opc, OPC_META_PARALLEL_COPY);
         EXPECT_FALSE(pc->dsts[0]->flags & QSC_REG_SHARED);
         qsc_instr *mov = qsc_container_of(pc->node.prev, qsc_instr, node);
         EXPECT_EQ(mov->opc, OPC_MOV);
         EXPECT_EQ(pc->srcs[0]->def, mov->dsts[0]);
      }
   }
   {
      SCOPED_TRACE("loop");
      Ra r;
      build_shared(r, LOOP_RESTORE);
      ASSERT_TRUE(place_shared(r));
      auto blocks = std::vector<qsc_block *>();
      qsc_foreach_block (b, &r.ir->blocks)
         blocks.push_back(b);
      /* the value pushed out in the body is back at its unit before the back edge */
      qsc_instr *jump = qsc_block_get_terminator(blocks[2]);
      ASSERT_TRUE(jump);
      qsc_instr *back = qsc_container_of(jump->node.prev, qsc_instr, node);
      ASSERT_EQ(back->opc, OPC_MOV);
      EXPECT_TRUE(back->dsts[0]->flags & QSC_REG_SHARED);
      EXPECT_FALSE(back->srcs[0]->flags & QSC_REG_SHARED);
      qsc_reg *out = nullptr; /* the copy it restores from */
      qsc_foreach_instr (i, &blocks[0]->instr_list)
         if (i->opc == OPC_MOV && i->dsts[0] == back->srcs[0]->def)
            out = i->srcs[0];
      ASSERT_TRUE(out);
      EXPECT_EQ(out->num, back->dsts[0]->num);
   }
   {
      SCOPED_TRACE("immediate");
      Ra r;
      qsc_reg *x = build_shared(r, IMMEDIATE_DEMOTES);
      ASSERT_TRUE(place_shared(r));
      EXPECT_FALSE(x->flags & QSC_REG_SHARED);
      EXPECT_EQ(moves(r, false), 0u); /* nothing evicted */
   }
   {
      /* the source swapped to the front, not one of those found shared
       * before, still gets its register */
      SCOPED_TRACE("mad");
      Ra r;
      qsc_reg *d = build_shared(r, MAD_SWAPPED);
      ASSERT_TRUE(place_shared(r));
      EXPECT_FALSE(d->flags & QSC_REG_SHARED);
      qsc_reg **srcs = d->instr->srcs;
      EXPECT_TRUE(srcs[1]->flags & QSC_REG_IMMED);
      EXPECT_FALSE(srcs[2]->flags & QSC_REG_SHARED);
      ASSERT_TRUE(srcs[0]->flags & QSC_REG_SHARED);
      EXPECT_GE(srcs[0]->num, (unsigned)QSC_REGID_SHARED_FIRST);
      EXPECT_LT(srcs[0]->num, (unsigned)QSC_REGID_SHARED_FIRST + 32);
   }
   /* moves reading a value that was pushed out: reload (a move back into the
    * shared file before it) or read the copy */
   struct {
      SharedCase c;
      bool quirk, reload;
   } const rules[] = {
      {MOVE_F32_U32, false, true},
      {MOVE_U32_U32, false, false},
      {MOVE_U32_U16, false, false},
      {MOVE_U32_U16, true, true},
   };
   for (auto &rule : rules) {
      SCOPED_TRACE(rule.c * 2 + rule.quirk);
      Ra r(rule.quirk ? 0 : 630, rule.quirk ? 0x44050001ull : 0x60300ffull);
      ASSERT_EQ((bool)r.dev.compiler->device_info->has_salu_int_narrowing_quirk, rule.quirk);
      qsc_reg *m = build_shared(r, rule.c);
      ASSERT_TRUE(place_shared(r));
      qsc_reg *src = m->instr->srcs[0];
      EXPECT_EQ((bool)(src->flags & QSC_REG_SHARED), rule.reload);
      EXPECT_EQ(moves(r, true, m->instr), rule.reload ? 1u : 0u);
   }
   {
      /* s[0] comes back for a float move, pushing out the sum; the move's
       * destination then takes the place of s[0], whose copy already exists,
       * rather than any value that has none */
      Ra r;
      qsc_reg *m = build_shared(r, COPIED_PLACE);
      ASSERT_TRUE(place_shared(r));
      qsc_reg *reload = nullptr;
      qsc_foreach_block (b, &r.ir->blocks)
         qsc_foreach_instr (i, &b->instr_list)
            if (i->opc == OPC_MOV && (i->dsts[0]->flags & QSC_REG_SHARED) && !(i->srcs[0]->flags & QSC_REG_SHARED))
               reload = i->dsts[0];
      ASSERT_TRUE(reload);
      EXPECT_EQ(m->num, reload->num);
      EXPECT_EQ(moves(r, false), 2u); /* s[0] and the sum */
   }
}

/* After the shared pass the liveness is built again with the shared
 * registers taken out of SSA and the new destinations indexed in its naming
 * walk: the registers, sets and intervals must be those of the steps done one
 * after the other. */
TEST(QscRaShared, UnsharedLivenessMatchesTheStepsApart)
{
   /* Every register in program order (a source's definition by its name),
    * then the sets of every block by name. */
   const auto state = [](Ra &r, qsc_liveness *l) {
      std::vector<uint64_t> s = {l->definitions_count, l->block_count, l->interval_offset};
      qsc_foreach_block (b, &r.ir->blocks)
         qsc_foreach_instr (i, &b->instr_list) {
            for (unsigned d = 0; d < i->num_dsts; d++) {
               const qsc_reg *x = i->dsts[d];
               s.insert(s.end(), {x->flags, x->name, x->interval_start, x->interval_end});
            }
            for (unsigned k = 0; k < i->num_srcs; k++) {
               const qsc_reg *x = i->srcs[k];
               s.insert(s.end(), {x ? x->flags : ~0ull, x && x->def ? x->def->name : ~0ull});
            }
         }
      for (unsigned n = 1; n < l->definitions_count; n++)
         s.push_back(l->definitions[n]->name);
      for (unsigned bi = 0; bi < l->block_count; bi++)
         for (unsigned n = 0; n < l->definitions_count; n++)
            s.push_back(qsc_live_test(l->live_in[bi], n) | qsc_live_test(l->live_out[bi], n) << 1);
      return s;
   };
   unsigned with_shared = 0, indexed = 0;
   for (unsigned seed = 1; seed <= 150; seed++) {
      SCOPED_TRACE(seed);
      Ra r[3];
      uint32_t offset = 0;
      for (Ra &x : r) {
         RandomProgram g(x, seed, true);
         switch (seed % 3) {
         case 0: g.straight(true, 2); break;
         case 1: g.diamond(true, 2); break;
         default: g.loop(true, 2); break;
         }
         offset = x.merge()->interval_offset;
         /* every third destination stands for one the pass made */
         unsigned k = 0;
         qsc_foreach_block (b, &x.ir->blocks)
            qsc_foreach_instr (i, &b->instr_list)
               for (unsigned d = 0; d < i->num_dsts; d++)
                  if (k++ % 3 == 1)
                     i->dsts[d]->interval_start = i->dsts[d]->interval_end = 0;
      }
      bool shared = false;
      qsc_foreach_block (b, &r[0].ir->blocks)
         qsc_foreach_instr (i, &b->instr_list) {
            for (unsigned d = 0; d < i->num_dsts; d++)
               if (i->dsts[d]->flags & QSC_REG_SHARED) {
                  i->dsts[d]->flags &= ~QSC_REG_SSA;
                  shared = true;
               }
            for (unsigned k = 0; k < i->num_srcs; k++)
               if (qsc_reg *src = i->srcs[k]; src && (src->flags & QSC_REG_SHARED)) {
                  src->flags &= ~QSC_REG_SSA;
                  src->def = nullptr;
               }
         }
      with_shared += shared;
      qsc_liveness *whole = r[0].liveness();
      whole->interval_offset = offset;
      qsc_update_merge_sets_index(whole, r[0].ir);
      indexed += whole->interval_offset > offset;
      const std::vector<uint64_t> want = state(r[0], whole);
      EXPECT_EQ(state(r[1], qsc_calc_liveness_unshared(r[1].mem, r[1].ir, offset, true)), want);
      /* not indexed: the offset is kept for the indexing after coalescing */
      qsc_liveness *later = qsc_calc_liveness_unshared(r[2].mem, r[2].ir, offset, false);
      EXPECT_EQ(later->interval_offset, offset);
      qsc_update_merge_sets_index(later, r[2].ir);
      EXPECT_EQ(state(r[2], later), want);
   }
   EXPECT_GT(with_shared, 100u);
   EXPECT_GT(indexed, 100u);
}

/* The pass fixes up the parallel copies it recorded while walking the blocks,
 * not every instruction: none left in the program may still mix the files
 * (a shared destination with a normal source, or the reverse) or keep SSA
 * on a shared register. */
TEST(QscRaShared, EveryCopyIsFixedUp)
{
   for (SharedCase c : {PHI_DEMOTED, LOOP_RESTORE, IMMEDIATE_DEMOTES, MOVE_F32_U32, MOVE_U32_U32, MOVE_U32_U16,
                        COPIED_PLACE}) {
      SCOPED_TRACE(c);
      Ra r;
      build_shared(r, c);
      ASSERT_TRUE(place_shared(r));
      unsigned copies = 0;
      qsc_foreach_block (b, &r.ir->blocks)
         qsc_foreach_instr (i, &b->instr_list) {
            for (unsigned s = 0; s < i->num_srcs; s++) {
               if (i->srcs[s] && (i->srcs[s]->flags & QSC_REG_SHARED)) {
                  EXPECT_FALSE(i->srcs[s]->flags & QSC_REG_SSA);
               }
            }
            if (i->opc != OPC_META_PARALLEL_COPY)
               continue;
            copies++;
            ASSERT_GT(i->num_dsts, 0u);
            const bool shared = i->dsts[0]->flags & QSC_REG_SHARED;
            for (unsigned k = 0; k < i->num_dsts; k++) {
               const qsc_reg *d = i->dsts[k], *src = i->srcs[k];
               EXPECT_EQ((bool)(d->flags & QSC_REG_SHARED), shared);
               if (!shared) {
                  EXPECT_TRUE(!(src->flags & QSC_REG_SHARED) || (src->flags & (QSC_REG_IMMED | QSC_REG_CONST)));
               } else {
                  EXPECT_FALSE((src->flags & QSC_REG_SSA) && !(src->flags & QSC_REG_SHARED));
               }
            }
         }
      if (c == PHI_DEMOTED) {
         EXPECT_GT(copies, 0u);
      }
   }
}

/* A held unit is taken only for a value of the holder's merge set at the
 * same place in it. With the file filled but for the vector's four units at
 * its top, a takes the first half and c the second; x, bound for that half,
 * must not take the units of its source a, still live at another place of
 * the set. */
TEST(QscRaShared, HeldUnitsOfTheSetAtAnotherPlace)
{
   Ra r;
   qsc_block *b = r.block();
   std::vector<qsc_reg *> s = fill_shared(b, 30);
   qsc_reg *a = Ra::imm(b, 1, QSC_REG_SHARED), *c = Ra::imm(b, 2, QSC_REG_SHARED);
   qsc_reg *x = shared_alu(b, OPC_ADD_U, {a, c});
   qsc_reg *v = Ra::collect(b, {a, x});
   end_reading(b, s, {c, v});
   r.allocate();
   ASSERT_TRUE(x->flags & QSC_REG_SHARED);
   ASSERT_TRUE(x->instr->srcs[0]->flags & QSC_REG_SHARED);
   EXPECT_NE(x->num, x->instr->srcs[0]->num);
}

/* A select that must read a moved-out vector from the shared file while its
 * two other vector sources fill it: no place can be emptied, so the variant
 * fails with a logged reason. */
TEST(QscRaShared, UnplaceableFailsCleanly)
{
   Ra r;
   qsc_block *b = r.block();
   auto vec16 = [&]() {
      std::vector<qsc_reg *> parts = fill_shared(b, 16);
      qsc_instr *col = qsc_instr_create_at_end(b, OPC_META_COLLECT, 1, 16);
      qsc_reg *d = Ra::def(col, QSC_REG_SHARED, 0xffff);
      for (qsc_reg *p : parts)
         Ra::use(col, p);
      return d;
   };
   qsc_reg *x = vec16(), *y = vec16(), *z = vec16(); /* z pushes x out */
   qsc_reg *sel = shared_alu(b, OPC_SEL_B32, {x, y, z});
   sel->wrmask = 0xffff;
   Ra::end(b, {sel, x, y, z});
   LogCapture log;
   EXPECT_NE(qsc_ra(r.v), 0);
   EXPECT_NE(qsc_test_log_errors().find("no shared register can be emptied"), std::string::npos);
}

/* The placement's chains against the vector kept sorted by start that they
 * replace: random additions and removals, with equal starts, starts on both
 * sides of the chains' end and far beyond it, walks from any start that stop
 * early, the value covering a unit at the last start not above it (empty
 * values among them), and clearing. */
TEST(QscRaShared, PlacementKeepsTheSortedOrder)
{
   struct Value {
      uint16_t start, end, placed_at;
      Value *next_placed;
   };
   std::mt19937 rng(7);
   const uint16_t starts[] = {0, 1, 2, 5, 63, 64, 65, 126, 127, 128, 129, 200, 65535};
   std::vector<Value> pool(40);
   for (unsigned round = 0; round < 50; round++) {
      qsc_shared_placement<Value> p;
      std::vector<Value *> model; /* by start, equal starts in the order they came */
      for (unsigned op = 0; op < 300; op++) {
         Value *v = &pool[rng() % pool.size()];
         auto at = std::find(model.begin(), model.end(), v);
         if (at != model.end()) {
            model.erase(at);
            p.remove(v);
         } else {
            v->start = starts[rng() % (sizeof(starts) / sizeof(starts[0]))];
            v->end = (uint16_t)std::min<unsigned>(v->start + rng() % 4, 65535);
            model.insert(std::upper_bound(model.begin(), model.end(), v->start,
                                          [](unsigned s, const Value *h) { return s < h->start; }),
                         v);
            p.add(v);
         }
         const unsigned lo = rng() % 2 ? starts[rng() % (sizeof(starts) / sizeof(starts[0]))] : rng() % 300;
         const size_t stop = rng() % (model.size() + 1);
         std::vector<Value *> want, got;
         for (Value *h : model)
            if (h->start >= lo && want.size() < stop)
               want.push_back(h);
         p.foreach_from(lo, [&](Value *h) {
            got.push_back(h);
            return got.size() < stop;
         });
         if (!stop)
            got.clear(); /* a walk visits its first value before it can stop */
         ASSERT_EQ(got, want) << "round " << round << " op " << op << " from " << lo;
         const unsigned u = rng() % 140;
         Value *cover = nullptr;
         int last = -1;
         for (Value *h : model)
            if (h->start <= u && h->start < p.NEAR)
               last = h->start;
         for (Value *h : model)
            if (h->start == last && u < h->end) {
               cover = h;
               break;
            }
         ASSERT_EQ(p.last_start_covering(u), cover) << "round " << round << " op " << op << " unit " << u;
      }
      p.clear();
      unsigned left = 0;
      p.foreach_from(0, [&](Value *) {
         left++;
         return true;
      });
      EXPECT_EQ(left, 0u);
   }
}

/* The one walk over the aligned places against the whole sum per place and
 * the round from first: random files of values (some pinned, some free to
 * empty, some overlapping, some past the file's end), every size, both
 * alignments and every first place. */
TEST(QscRaShared, CheapestPlaceMatchesTheRoundFromFirst)
{
   struct Live {
      unsigned start, end;
      uint64_t cost;
   };
   const auto round_from_first = [](const std::vector<Live> &vals, unsigned size, unsigned limit, unsigned align,
                                    unsigned first) {
      uint64_t at[66] = {};
      for (const Live &h : vals) {
         const unsigned lo = h.start + 1 > size ? h.start + 1 - size : 0, hi = std::min<unsigned>(h.end, 65);
         if (lo >= hi)
            continue;
         at[lo] += h.cost;
         at[hi] -= h.cost;
      }
      for (unsigned u = 1; u <= 64; u++)
         at[u] += at[u - 1];
      unsigned best = 0xffff, cand = first;
      uint64_t best_cost = ~0u;
      do {
         if (at[cand] < best_cost) {
            best = cand;
            best_cost = at[cand];
         }
         cand += align;
         if (cand + size > limit)
            cand = 0;
      } while (cand != first);
      return best;
   };
   std::mt19937 rng(11);
   unsigned found = 0, none = 0;
   for (unsigned round = 0; round < 3000; round++) {
      const unsigned limit = rng() % 2 ? 64 : 32, align = rng() % 2 ? 2 : 1;
      std::vector<Live> vals;
      for (unsigned k = 0, n = rng() % 40; k < n; k++) {
         const unsigned start = rng() % (limit + 2), len = 1 + rng() % 8;
         const unsigned kind = rng() % 8;
         vals.push_back({start, start + len, kind == 0 ? UINT64_C(1) << 32 : kind == 1 ? 0 : (uint64_t)len});
      }
      const unsigned size = 1 + rng() % limit;
      for (unsigned first = 0; first + size <= limit; first += align) {
         qsc_shared_place_costs costs(size, limit);
         for (const Live &h : vals)
            costs.add(h.start, h.end, h.cost);
         const unsigned want = round_from_first(vals, size, limit, align, first);
         ASSERT_EQ(costs.best(first, align), want) << "round " << round << " size " << size << " align " << align
                                            << " first " << first;
         (want == 0xffff ? none : found)++;
      }
   }
   EXPECT_GT(found, 1000u);
   EXPECT_GT(none, 100u);
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Spill decisions                                                          */

namespace {

/* The values the spiller stored, in program order. */
std::vector<qsc_reg *> stored(Ra &r)
{
   std::vector<qsc_reg *> v;
   qsc_foreach_block (b, &r.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         if (i->opc == OPC_SPILL_MACRO)
            v.push_back(i->srcs[1]->def);
   return v;
}

/* Which value goes to memory first, one program per row: each builds its
 * block, names the value expected to be stored first (null: none stored) and
 * gives the spiller's full limit. */
TEST(QscRaSpill, Decisions)
{
   struct Row {
      const char *what;
      bool merged;
      unsigned full;
      std::function<qsc_reg *(qsc_block *)> build;
   };
   const Row rows[] = {
      {"a recomputable value goes first, even with the nearer use", true, 8,
       [](qsc_block *b) {
          qsc_reg *x = Ra::imm(b, 1), *y = computed(b, 2);
          qsc_reg *u = Ra::add(b, x, computed(b, 3)); /* x read here, y only at the end */
          Ra::end(b, {u, y});
          return (qsc_reg *)nullptr;
       }},
      {"then the farther next use", true, 6,
       [](qsc_block *b) {
          qsc_reg *y1 = computed(b, 1), *y2 = computed(b, 2), *c = Ra::imm(b, 5);
          Ra::end(b, {Ra::add(b, y2, c), y1});
          return y1;
       }},
      {"equal uses: the earlier inserted", true, 6,
       [](qsc_block *b) {
          /* inputs: no temporaries push anything out before the move */
          qsc_reg *y1 = Ra::def(qsc_instr_create_at_end(b, OPC_META_INPUT, 1, 0));
          qsc_reg *y2 = Ra::def(qsc_instr_create_at_end(b, OPC_META_INPUT, 1, 0));
          qsc_reg *c = Ra::imm(b, 5);
          Ra::end(b, {y1, y2, c});
          return y1;
       }},
      {"a read inserts again", true, 8,
       [](qsc_block *b) {
          qsc_reg *y1 = computed(b, 1), *y2 = computed(b, 2);
          qsc_reg *t = Ra::alu(b, OPC_MOV, {y1}); /* y1 read: now after y2 */
          qsc_reg *c = Ra::imm(b, 5);
          Ra::end(b, {y1, y2, t, c});
          return y2;
       }},
      {"merged: a far half value leaves for the full limit", true, 5,
       [](qsc_block *b) {
          qsc_reg *h = Ra::add(b, Ra::imm(b, 1, QSC_REG_HALF), Ra::imm(b, 2, QSC_REG_HALF));
          qsc_reg *y = computed(b, 3), *c = Ra::imm(b, 5);
          Ra::end(b, {Ra::add(b, y, c), h});
          return h;
       }},
      {"separate files: half values never count toward it", false, 5,
       [](qsc_block *b) {
          qsc_reg *h = Ra::add(b, Ra::imm(b, 1, QSC_REG_HALF), Ra::imm(b, 2, QSC_REG_HALF));
          qsc_reg *y = computed(b, 3), *c = Ra::imm(b, 5);
          Ra::end(b, {Ra::add(b, c, c), y, h});
          return y;
       }},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      Ra r;
      r.dev.compiler->shared_half_full_regs = row.merged;
      qsc_reg *want = row.build(r.block());
      spill_at(r, row.full);
      std::vector<qsc_reg *> s = stored(r);
      if (!want) {
         EXPECT_TRUE(s.empty());
         continue;
      }
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(s[0], want);
   }
}

/* A value stored once and reloaded is evicted again without a second store;
 * the evicted recomputable value is moved again where it is read (its first
 * move is dropped), never stored or reloaded. */
TEST(QscRaSpill, StoredOnceRecomputedNeverStored)
{
   Ra r;
   qsc_block *b = r.block();
   qsc_reg *y = computed(b, 1);
   qsc_reg *c = Ra::imm(b, 7); /* pushes y out */
   qsc_reg *s = Ra::add(b, y, y);
   Ra::end(b, {s, y, c});
   spill_at(r, 4);
   EXPECT_EQ(stored(r), std::vector<qsc_reg *>{y});
   unsigned moves_of_7 = 0, reloads = 0;
   bool after_sum = false;
   qsc_foreach_instr (i, &b->instr_list) {
      after_sum |= i == s->instr;
      const bool move_of_7 = i->opc == OPC_MOV && (i->srcs[0]->flags & QSC_REG_IMMED) && i->srcs[0]->uim_val == 7;
      moves_of_7 += move_of_7;
      EXPECT_TRUE(!move_of_7 || after_sum);
      reloads += i->opc == OPC_RELOAD_MACRO;
   }
   EXPECT_EQ(moves_of_7, 1u);
   EXPECT_EQ(reloads, 2u); /* for the sum and for the end */
}

/* The spill base register takes 2 units of the full limit: a program that
 * needs exactly the limit still spills, one with 2 more units does not. */
TEST(QscRaSpill, BaseRegisterTakesTwoUnits)
{
   for (unsigned extra : {0u, 2u}) {
      SCOPED_TRACE(extra);
      Ra r;
      qsc_block *b = r.block();
      qsc_reg *y1 = computed(b, 1), *y2 = computed(b, 2), *y3 = computed(b, 3);
      Ra::end(b, {Ra::add(b, y1, y2), y3});
      qsc_calc_dominance(r.ir);
      qsc_create_parallel_copies(r.ir);
      qsc_ra_pressure p;
      qsc_calc_pressure(r.v, r.merge(), &p);
      spill_at(r, p.full + extra);
      EXPECT_EQ(r.count(OPC_SPILL_MACRO) + r.count(OPC_RELOAD_MACRO) > 0, extra == 0);
   }
}

} // namespace

namespace {

/* A file all but filled by scattered values that a vector then collects
 * while they stay live: they move inside the vector rather than being
 * counted twice. */
TEST(QscRa, CollectTakesLiveSourcesInside)
{
   Ra r;
   make_small_file(r);
   qsc_block *b = r.block();
   std::vector<qsc_reg *> x;
   for (unsigned k = 0; k < 46; k++)
      x.push_back(computed(b, k));
   qsc_reg *vec = Ra::collect(b, {x[3], x[17], x[29], x[41]});
   end_reading(b, x, {vec});
   r.allocate();
}

} // namespace

} // namespace qsc_ra_test
