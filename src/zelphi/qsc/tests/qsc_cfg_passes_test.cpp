/* Unreachable blocks, reconvergence points with the physical graph and the
 * branch stack, and register arrays to SSA, on hand-built back-end IR. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "util/half_float.h"
#include "util/ralloc.h"
#include "util/set.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_passes.h"
#include "qsc_backend_test_util.h"
#include "qsc_ssa_verify.h"

namespace qsc_cfg_passes_test {

namespace {

// Adds graph-building helpers to the IR fixture. Terminators and edges are made apart: op appends
// an instruction, while edge fills a successor slot, so a test has to keep the two in step itself.
// Instructions go at the end of the block, which means a block's body has to be built before its
// terminator.
struct Cfg : QscIrFixture {
   Cfg(uint32_t gpu, uint64_t chip, zuna_shader_stage stage = ZUNA_SHADER_COMPUTE) : QscIrFixture(gpu, chip, stage) {}
   // QSC_GEN7 expands to two arguments, a GPU number and a chip id, so this delegates to the
   // constructor above and takes its compute-stage default.
   Cfg() : Cfg(QSC_GEN7) {}

   // Appends an instruction without destinations. The count passed at creation is matched by as
   // many placeholder sources, each naming the predicate register p0 and carrying no definition.
   // That is enough for a branch condition, and for an end whose sources a test wants to see
   // dropped.
   static qsc_instr *op(qsc_block *b, uint32_t opc, unsigned srcs = 0)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, opc, 0, srcs);
      for (unsigned s = 0; s < srcs; s++)
         qsc_src_create(i, QSC_REGID_P0, 0);
      return i;
   }
   /* A two-way branch: br alone, or br then jump. */
   static void branch(qsc_block *b, qsc_block *then_b, qsc_block *else_b, bool with_jump, bool divergent = true)
   {
      op(b, OPC_BR, 1);
      if (with_jump)
         op(b, OPC_JUMP);
      // No divergence analysis runs in these tests, so the flag is set by hand. The reconvergence
      // pass gives different answers for the same graph depending on it.
      b->divergent_branch = divergent;
      // Slot 0 is the then side and slot 1 the else side. The order of edge calls also settles the
      // predecessor order of the target blocks, which phi sources follow.
      edge(b, 0, then_b);
      edge(b, 1, else_b);
   }
   static void jump(qsc_block *b, qsc_block *to)
   {
      op(b, OPC_JUMP);
      edge(b, 0, to);
   }
   // Looks in the physical successors, the list the reconvergence pass fills, and not in the
   // logical edges that edge made. A block pair can be linked in one and not in the other.
   static bool physical(qsc_block *from, qsc_block *to)
   {
      for (uint32_t i = 0; i < from->physical_succs_count; i++)
         if (from->physical_succs[i] == to)
            return true;
      return false;
   }
   // Counts duplicates as well, so a test can tell an edge added once from one added again by a
   // second branch or reconvergence point.
   static unsigned physical_count(qsc_block *from, qsc_block *to)
   {
      unsigned n = 0;
      for (uint32_t i = 0; i < from->physical_succs_count; i++)
         n += from->physical_succs[i] == to;
      return n;
   }
   /* An SSA value defined in b. */
   qsc_reg *value(qsc_block *b)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_MOV, 1, 1);
      qsc_reg *d = qsc_dst_create(i, QSC_REGID_INVALID, QSC_REG_SSA);
      // The back link from the register to its producer is set by hand. Tests go from a value to
      // its instruction through this field, for example when adding a dependency or asking whether
      // a producer is still in a block.
      d->instr = i;
      qsc_src_create(i, 0, QSC_REG_IMMED);
      return d;
   }
};

TEST(QscReconvergence, OneBlockHasNothing)
{
   Cfg c;
   qsc_block *b = c.block();
   Cfg::op(b, OPC_END);
   qsc_calc_reconvergence(c.v);
   EXPECT_FALSE(b->reconverges);
   EXPECT_EQ(b->physical_succs_count, 0u);
   EXPECT_EQ(c.v->branchstack, 0u);
   EXPECT_QSC_SSA_VALID(c.ir);
}

// b0 -> b1 (then) / b2 (else); b1 jumps to b3, b2 falls through to b3.
struct Diamond : Cfg {
   std::vector<qsc_block *> b;
   // Defaults to a 740, so a test names a GPU just when it wants other behaviour. The jump edge
   // from b1 is made before the fall-through from b2, which makes b1 the first predecessor of the
   // join.
   Diamond(bool divergent, bool with_jump, uint32_t gpu = 740, uint64_t chip = 0x70400ffull)
       : Cfg(gpu, chip)
   {
      b = blocks(4);
      branch(b[0], b[1], b[2], with_jump, divergent);
      jump(b[1], b[3]);
      edge(b[2], 0, b[3]);
      op(b[3], OPC_END);
   }
};

// A uniform branch sends all fibers the same way, so no block has to wait for others: the physical
// graph then holds the logical edges without a then-to-else link, and the branch stack stays at 0.
TEST(QscReconvergence, UniformIfElseHasNoPoints)
{
   Diamond d(false, true);
   qsc_calc_reconvergence(d.v);
   for (qsc_block *x : d.b)
      EXPECT_FALSE(x->reconverges);
   EXPECT_FALSE(Cfg::physical(d.b[1], d.b[2]));
   EXPECT_TRUE(Cfg::physical(d.b[0], d.b[1]) && Cfg::physical(d.b[0], d.b[2]) && Cfg::physical(d.b[1], d.b[3]));
   EXPECT_EQ(d.v->branchstack, 0u);
   EXPECT_QSC_SSA_VALID(d.ir);

   // With dual-wave dispatch every branch is seeded once, for the early flag only.
   Diamond e(false, true, QSC_GEN8);
   qsc_calc_reconvergence(e.v);
   // The early flag is separate from the ordinary one: both branch targets get it here, while the
   // loop below still finds no real reconvergence point.
   EXPECT_TRUE(e.b[1]->reconverges_early && e.b[2]->reconverges_early);
   for (qsc_block *x : e.b)
      EXPECT_FALSE(x->reconverges);
}

// Compares the two ways to end a divergent block. With br plus jump both targets are marked, while
// with br alone the then side b1 is left out and b2 is still marked.
TEST(QscReconvergence, BranchPlusJumpMarksBothTargets)
{
   Diamond both(true, true);
   qsc_calc_reconvergence(both.v);
   EXPECT_TRUE(both.b[1]->reconverges);
   EXPECT_TRUE(both.b[2]->reconverges);
   EXPECT_TRUE(both.b[3]->reconverges);
   // The then-side's jump over the else-side gets the hardware's edge into it.
   EXPECT_TRUE(Cfg::physical(both.b[1], both.b[2]));
   EXPECT_GT(both.v->branchstack, 0u);
   EXPECT_QSC_SSA_VALID(both.ir);

   // Same graph without the jump after br: the then target is the next block in order, and the
   // mark on it disappears.
   Diamond lone(true, false);
   qsc_calc_reconvergence(lone.v);
   EXPECT_FALSE(lone.b[1]->reconverges);
   EXPECT_TRUE(lone.b[2]->reconverges);
}

TEST(QscReconvergence, ForwardJumpAddsPhysicalEdgesOncePerSource)
{
   // b0 branches divergently to b1 or b3; b1 falls into b2, which jumps
   // over b3 to b4. Fibers taking b2's jump must wait in b3 for the others.
   Cfg c;
   auto b = c.blocks(5);
   Cfg::branch(b[0], b[1], b[3], false);
   Cfg::edge(b[1], 0, b[2]);
   Cfg::jump(b[2], b[4]);
   Cfg::edge(b[3], 0, b[4]);
   Cfg::op(b[4], OPC_END);
   qsc_calc_reconvergence(c.v);
   EXPECT_FALSE(b[1]->reconverges); // a lone branch marks the later target only
   EXPECT_TRUE(b[3]->reconverges);
   EXPECT_TRUE(b[4]->reconverges);
   // The jump from b2 to b4 passes over b3, which is a reconvergence point, so b2 gains one
   // physical edge to it. The count rules out a duplicate for the same source.
   EXPECT_EQ(Cfg::physical_count(b[2], b[3]), 1u);
   // b2 is neither a target of b0's branch nor a reconvergence point, so the pass has no reason to
   // link b0 to it.
   EXPECT_FALSE(Cfg::physical(b[0], b[2]));
   EXPECT_QSC_SSA_VALID(c.ir);
}

// Two nested divergent branches need two stack entries. The macro sits in b2, inside both, so its
// own need is added to that depth: 2 + 1 = 3 for the ballot, 2 + 2 = 4 for the scan, and 2 for the
// plain move.
TEST(QscReconvergence, MacrosDeepenTheBranchStack)
{
   // Nested divergent ifs; a ballot inside needs one entry more, a scan two.
   for (uint32_t macro : {uint32_t(OPC_BALLOT_MACRO), uint32_t(OPC_SCAN_MACRO), uint32_t(OPC_MOV)}) {
      Cfg c;
      auto b = c.blocks(5);
      Cfg::branch(b[0], b[1], b[4], false);
      Cfg::branch(b[1], b[2], b[3], false);
      Cfg::op(b[2], macro);
      Cfg::edge(b[2], 0, b[3]);
      Cfg::edge(b[3], 0, b[4]);
      Cfg::op(b[4], OPC_END);
      qsc_calc_reconvergence(c.v);
      // The same graph without the inner instruction gives the base depth, so the expectation
      // compares against a measured value and the base is checked on its own as well.
      Cfg plain;
      auto p = plain.blocks(5);
      Cfg::branch(p[0], p[1], p[4], false);
      Cfg::branch(p[1], p[2], p[3], false);
      Cfg::edge(p[2], 0, p[3]);
      Cfg::edge(p[3], 0, p[4]);
      Cfg::op(p[4], OPC_END);
      qsc_calc_reconvergence(plain.v);
      const unsigned extra = macro == OPC_SCAN_MACRO ? 2 : macro == OPC_BALLOT_MACRO ? 1 : 0;
      EXPECT_EQ(c.v->branchstack, std::max(plain.v->branchstack, 2u + extra)) << macro;
      EXPECT_EQ(plain.v->branchstack, 2u);
   }
}

TEST(QscRemoveUnreachable, EndBlockIsEmptiedAndPhisLoseTheirSource)
{
   Cfg c;
   auto b = c.blocks(4);
   // b0 -> b3; b1 (unreachable, holds end) ; b2 (unreachable) -> b3.
   Cfg::edge(b[0], 0, b[3]);
   // Gives the unreachable end block something ahead of its end. After the pass the end must be
   // the first instruction, which shows that this value was removed.
   c.value(b[1]);
   // The two sources are there to be dropped: they could otherwise keep naming values of blocks
   // that are gone.
   qsc_instr *end = Cfg::op(b[1], OPC_END, 2);
   qsc_reg *x = c.value(b[2]);
   Cfg::edge(b[2], 0, b[3]);
   qsc_reg *y = c.value(b[0]);
   // b3's predecessors: b0, b2; move b2 to the middle by adding b0 again last.
   qsc_instr *phi = qsc_instr_create_at(qsc_before_block(b[3]), OPC_META_PHI, 1, 2);
   qsc_reg *pd = qsc_dst_create(phi, QSC_REGID_INVALID, QSC_REG_SSA);
   pd->instr = phi;
   qsc_reg *s0 = qsc_src_create(phi, 0, QSC_REG_SSA);
   s0->def = y;
   qsc_reg *s1 = qsc_src_create(phi, 0, QSC_REG_SSA);
   s1->def = x;
   // Phi source i belongs to predecessor i, so both arrays have to be swapped together. Afterwards
   // the predecessors are b2, b0 and the sources x, y, which puts the dying entry in slot 0 and
   // forces the pass to move the last one down.
   std::swap(b[3]->preds[0], b[3]->preds[1]); // b2 first, b0 last
   std::swap(phi->srcs[0], phi->srcs[1]);

   EXPECT_TRUE(qsc_remove_unreachable(c.ir));
   // b2 sat in slot 0: the last predecessor and the last phi source move there.
   ASSERT_EQ(b[3]->preds_count, 1u);
   EXPECT_EQ(b[3]->preds[0], b[0]);
   ASSERT_EQ(phi->num_srcs, 1u);
   EXPECT_EQ(phi->srcs[0]->def, y);
   // The end block is gone from the list, emptied down to an end with no sources.
   EXPECT_EQ(qsc_block_get_first_instr(b[1]), end);
   EXPECT_EQ(end->num_srcs, 0u);
   unsigned n = 0;
   // Counts the blocks still linked in the list. Of the four, b0 and b3 are reachable and b1 and
   // b2 are not, so 2 remain.
   qsc_foreach_block (blk, &c.ir->blocks)
      n++;
   EXPECT_EQ(n, 2u);
   // Nothing ends the program any more; the finder says so.
   EXPECT_EQ(qsc_find_end(c.ir), nullptr);
   EXPECT_QSC_SSA_VALID(c.ir);
   // A second run finds nothing to do. Returning false is how the pass reports that the graph did
   // not change.
   EXPECT_FALSE(qsc_remove_unreachable(c.ir));
}

// --- Arrays ------------------------------------------------------------------

struct Arrays : Cfg {
   // One array with id 1 and length 4, allocated under the IR and linked into its array list. The
   // accesses made by write and read refer to it by that id and not by pointer.
   qsc_array *arr;
   Arrays()
   {
      arr = rzalloc(ir, qsc_array);
      arr->id = 1;
      arr->length = 4;
      qsc_list_add_tail(&arr->node, &ir->arrays);
   }
   // Appends a write whose destination carries the array flag but not the SSA flag, as it stands
   // before conversion. It returns the destination, so a test can check which earlier value it
   // gets tied to.
   qsc_reg *write(qsc_block *b)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_MOV, 1, 1);
      qsc_reg *d = qsc_dst_create(i, QSC_REGID_INVALID, QSC_REG_ARRAY);
      d->instr = i;
      d->array.id = 1;
      d->size = 4;
      qsc_src_create(i, 0, QSC_REG_IMMED);
      return d;
   }
   // Returns the array source and not the move's result, because the source's def is what the
   // conversion fills in. Passing def presets a link that exists before the pass runs.
   qsc_reg *read(qsc_block *b, qsc_reg *def = nullptr)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_MOV, 1, 1);
      qsc_reg *d = qsc_dst_create(i, QSC_REGID_INVALID, QSC_REG_SSA);
      d->instr = i;
      qsc_reg *s = qsc_src_create(i, QSC_REGID_INVALID, QSC_REG_ARRAY);
      s->array.id = 1;
      s->size = 4;
      s->def = def;
      return s;
   }
   // Looks at the first instruction alone, which is enough because phis stand at the start of a
   // block. Null means that the block is empty or has no phi.
   qsc_instr *first_phi(qsc_block *b)
   {
      qsc_instr *i = qsc_block_get_first_instr(b);
      return i && i->opc == OPC_META_PHI ? i : nullptr;
   }
};

// In a single block no value can arrive from elsewhere. The read ahead of the write keeps a null
// def, the later read keeps its preset link, and the write stays untied since nothing came before
// it.
TEST(QscArrayToSsa, OneBlockKeepsItsLinksAndReadsUndefinedFirst)
{
   Arrays a;
   qsc_block *b = a.block();
   qsc_reg *first = a.read(b);
   qsc_reg *w = a.write(b);
   qsc_reg *later = a.read(b, w);
   Cfg::op(b, OPC_END);
   EXPECT_TRUE(qsc_array_to_ssa(a.ir));
   EXPECT_EQ(first->def, nullptr);
   EXPECT_EQ(later->def, w);
   EXPECT_EQ(w->tied, nullptr);
   EXPECT_EQ(a.first_phi(b), nullptr);
   // An undefined read is converted like the others: it gets the SSA flag even though its def
   // stays null, so a null def on an SSA source means undefined here.
   EXPECT_TRUE(first->flags & QSC_REG_SSA);
   EXPECT_QSC_SSA_VALID(a.ir);
}

TEST(QscArrayToSsa, LoopHeaderGetsAPhi)
{
   // b0 (write) -> b1 (header: read, write) -> b1 back edge / b2.
   Arrays a;
   auto b = a.blocks(3);
   qsc_reg *w0 = a.write(b[0]);
   // This edge comes before the back edge, so the header's predecessors are b0, b1. That is why
   // the phi is expected to hold w0 in slot 0 and w1 in slot 1.
   Cfg::edge(b[0], 0, b[1]);
   qsc_reg *r = a.read(b[1]);
   qsc_reg *w1 = a.write(b[1]);
   Cfg::op(b[1], OPC_BR, 1);
   Cfg::edge(b[1], 0, b[1]);
   Cfg::edge(b[1], 1, b[2]);
   Cfg::op(b[2], OPC_END);
   EXPECT_TRUE(qsc_array_to_ssa(a.ir));
   qsc_instr *phi = a.first_phi(b[1]);
   ASSERT_NE(phi, nullptr);
   ASSERT_EQ(phi->num_srcs, 2u);
   EXPECT_EQ(phi->srcs[0]->def, w0);
   EXPECT_EQ(phi->srcs[1]->def, w1);
   // The read comes first in the header, so on the first trip it must see w0 and on later trips
   // w1. The phi result is the one value that covers both.
   EXPECT_EQ(r->def, phi->dsts[0]);
   // A write may change just some elements, so it also has to name the value it starts from. In
   // the loop that is the phi and not w0, or writes of earlier trips would be lost.
   ASSERT_NE(w1->tied, nullptr);
   EXPECT_EQ(w1->tied->def, phi->dsts[0]);
   EXPECT_QSC_SSA_VALID(a.ir);
}

// b2 writes nothing, so the value from b0 passes through it unchanged. The join's phi therefore
// takes the side's write from b1 and the older write from b2, in predecessor order.
TEST(QscArrayToSsa, DiamondWrittenOnOneSideJoinsBothValues)
{
   Arrays a;
   auto b = a.blocks(4);
   qsc_reg *before = a.write(b[0]);
   Cfg::branch(b[0], b[1], b[2], false);
   qsc_reg *side = a.write(b[1]);
   Cfg::jump(b[1], b[3]);
   Cfg::edge(b[2], 0, b[3]);
   qsc_reg *r = a.read(b[3]);
   Cfg::op(b[3], OPC_END);
   EXPECT_TRUE(qsc_array_to_ssa(a.ir));
   qsc_instr *phi = a.first_phi(b[3]);
   ASSERT_NE(phi, nullptr);
   EXPECT_EQ(phi->srcs[0]->def, side);
   EXPECT_EQ(phi->srcs[1]->def, before);
   EXPECT_EQ(r->def, phi->dsts[0]);
   // The side's write names the value it overwrites.
   ASSERT_NE(side->tied, nullptr);
   EXPECT_EQ(side->tied->def, before);
   EXPECT_QSC_SSA_VALID(a.ir);
}

TEST(QscArrayToSsa, TrivialPhisGoAndWritesWithoutDefinitionsStayUntied)
{
   // A diamond where neither side writes: the join's phi is trivial.
   Arrays a;
   auto b = a.blocks(4);
   qsc_reg *before = a.write(b[0]);
   Cfg::branch(b[0], b[1], b[2], false);
   Cfg::jump(b[1], b[3]);
   Cfg::edge(b[2], 0, b[3]);
   qsc_reg *r = a.read(b[3]);
   Cfg::op(b[3], OPC_END);
   EXPECT_TRUE(qsc_array_to_ssa(a.ir));
   // Both phi sources would be the write in b0, so the phi carries no choice. The read must then
   // point straight at that write, with no reference to the removed phi left over.
   EXPECT_EQ(a.first_phi(b[3]), nullptr);
   EXPECT_EQ(r->def, before);
   EXPECT_EQ(before->tied, nullptr); // nothing reaches the entry
   EXPECT_QSC_SSA_VALID(a.ir);

   // Arrays declared but never used still answer true; no arrays, false.
   Arrays unused;
   Cfg::op(unused.block(), OPC_END);
   // True here means that the IR has arrays, not that an instruction changed. A caller cannot read
   // it as a sign of progress.
   EXPECT_TRUE(qsc_array_to_ssa(unused.ir));
   Cfg none;
   Cfg::op(none.block(), OPC_END);
   EXPECT_FALSE(qsc_array_to_ssa(none.ir));
}

// Runs `f` on a thread of a 256 KiB stack, where a pass that recursed once a
// block or an instruction would overflow; false if the thread cannot start.
bool on_small_stack(const std::function<bool()> &f)
{
   // Carries the callable in and its result out through the single pointer a thread entry takes.
   // It can live on the caller's stack because the caller waits in pthread_join before returning.
   struct job {
      const std::function<bool()> *f;
      bool result;
   } j = {&f, false};
   pthread_attr_t attr;
   pthread_attr_init(&attr);
   pthread_attr_setstacksize(&attr, 256 * 1024);
   pthread_t t;
   const bool started = pthread_create(
                           &t, &attr,
                           [](void *p) -> void * {
                              auto *x = static_cast<job *>(p);
                              // Written by the new thread and read after the join, which orders
                              // the two accesses, so no lock or atomic is needed.
                              x->result = (*x->f)();
                              return nullptr;
                           },
                           &j) == 0;
   // The attributes are needed just while the thread is created, so they can go now whether or not
   // it started.
   pthread_attr_destroy(&attr);
   // Nothing may be joined if creation failed, since t was not set. Callers expect true, so a
   // thread that could not start fails the test instead of passing without having run the pass.
   if (!started)
      return false;
   pthread_join(t, nullptr);
   return j.result;
}

TEST(QscArrayToSsa, LongChainsDoNotRecursePerBlock)
{
   // 20000 single-predecessor blocks, read at the end, converted on a thread
   // with a small stack.
   Arrays a;
   std::vector<qsc_block *> b = a.blocks(20000);
   qsc_reg *w = a.write(b[0]);
   // Written as i + 1 < size so that the unsigned bound cannot wrap. It links each block to the
   // next, which gives every block but the first a single predecessor.
   for (size_t i = 0; i + 1 < b.size(); i++)
      Cfg::edge(b[i], 0, b[i + 1]);
   qsc_reg *r = a.read(b.back());
   Cfg::op(b.back(), OPC_END);
   EXPECT_TRUE(on_small_stack([&] { return qsc_array_to_ssa(a.ir); }));
   // The lookup has to walk from the last block back over 19999 edges to the write. With one
   // predecessor per block no phi is needed on the way.
   EXPECT_EQ(r->def, w);
}

} // namespace

// --- CSE and DCE -------------------------------------------------------------

namespace {

struct Clean : Cfg {
   Clean() = default;
   Clean(uint32_t gpu, uint64_t chip, zuna_shader_stage stage = ZUNA_SHADER_COMPUTE) : Cfg(gpu, chip, stage) {}
   // Runs after the base constructor, so every Clean starts with this block as the first one.
   // Further blocks that a test creates come after it.
   qsc_block *b = block();
   // Makes a copy when src_def is given and an immediate load otherwise. The source type is always
   // u32, so passing another to_type turns the move into a conversion, or makes it differ from an
   // otherwise equal move.
   qsc_reg *mov(qsc_reg *src_def, uint32_t to_type = QSC_TYPE_U32, uint32_t imm = 0, qsc_block *blk = nullptr)
   {
      qsc_instr *i = qsc_instr_create_at_end(blk ? blk : b, OPC_MOV, 1, 1);
      qsc_reg *d = qsc_dst_create(i, QSC_REGID_INVALID, QSC_REG_SSA);
      d->instr = i;
      i->cat1.from_type = QSC_TYPE_U32;
      i->cat1.to_type = to_type;
      qsc_reg *s = qsc_src_create(i, 0, src_def ? QSC_REG_SSA : QSC_REG_IMMED);
      s->def = src_def;
      s->uim_val = imm;
      return d;
   }
   // A store that keeps its sources alive.
   qsc_instr *keep(std::vector<qsc_reg *> vals, qsc_block *blk = nullptr)
   {
      qsc_block *where = blk ? blk : b;
      qsc_instr *i = qsc_instr_create_at_end(where, OPC_STG, 0, unsigned(vals.size()));
      for (qsc_reg *v : vals) {
         qsc_reg *s = qsc_src_create(i, QSC_REGID_INVALID, QSC_REG_SSA);
         s->def = v;
         // The mask follows the value, so the store reads as many components as the value has.
         // Tests that want a narrower read shrink this mask afterwards.
         s->wrmask = v->wrmask;
      }
      // The store has no destination for anything to read, so it is listed in the block's keeps.
      // That makes it a root for dead code elimination, and its sources live through it.
      qsc_array_append(where, where->keeps, i);
      return i;
   }
   qsc_instr *instr_of(qsc_reg *r) { return r->instr; }
   // Walks the block lists and compares addresses without looking into the instruction, so it can
   // be asked about one that a pass has already unlinked.
   bool present(qsc_instr *i)
   {
      qsc_foreach_block (blk, &ir->blocks)
         qsc_foreach_instr (x, &blk->instr_list)
            if (x == i)
               return true;
      return false;
   }
};

} // namespace

// Two moves merge when source, types and block agree. The pairs differ in one respect each: a and
// b are equal, the two loads of 5 differ in destination type, and far copies the same x but sits
// in another block.
TEST(QscCse, MergesOnlyEqualMovesOfOneBlock)
{
   Clean c;
   qsc_reg *x = c.mov(nullptr, QSC_TYPE_U32, 7);
   qsc_reg *a = c.mov(x), *b = c.mov(x);
   qsc_reg *imm_u = c.mov(nullptr, QSC_TYPE_U32, 5), *imm_s = c.mov(nullptr, QSC_TYPE_S32, 5);
   qsc_block *other = c.block();
   Cfg::edge(c.b, 0, other);
   qsc_reg *far = c.mov(x, QSC_TYPE_U32, 0, other);
   qsc_instr *k = c.keep({a, b, imm_u, imm_s});
   qsc_instr *k2 = c.keep({far, a}, other);
   Cfg::op(other, OPC_END);
   EXPECT_TRUE(qsc_cse(c.ir));
   EXPECT_EQ(k->srcs[0]->def, a);
   // The earlier move wins, because it already dominates the readers of both. The later one's
   // users are pointed at it.
   EXPECT_EQ(k->srcs[1]->def, a); // b merged into a
   EXPECT_NE(k->srcs[2]->def, k->srcs[3]->def); // other destination type
   EXPECT_EQ(k2->srcs[0]->def, far); // another block
   EXPECT_QSC_SSA_VALID(c.ir);
   EXPECT_FALSE(qsc_cse(c.ir));
}

TEST(QscDce, RemovesWhatNothingNeedsAndTrims)
{
   Clean c;
   qsc_reg *x = c.mov(nullptr, QSC_TYPE_U32, 1);
   qsc_reg *dead = c.mov(x);
   // A vec4 collect of which components 0 and 1 are read.
   qsc_reg *parts[4];
   for (int k = 0; k < 4; k++)
      parts[k] = c.mov(nullptr, QSC_TYPE_U32, unsigned(k));
   // The collect has four sources, one per component, so source k feeds bit k of the mask that
   // readers put on its result.
   qsc_instr *col = qsc_instr_create_at_end(c.b, OPC_META_COLLECT, 1, 4);
   qsc_reg *cd = qsc_dst_create(col, QSC_REGID_INVALID, QSC_REG_SSA);
   cd->instr = col;
   for (int k = 0; k < 4; k++) {
      qsc_reg *s = qsc_src_create(col, QSC_REGID_INVALID, QSC_REG_SSA);
      s->def = parts[k];
   }
   qsc_instr *k = c.keep({cd});
   // Mask 0x3 reads components 0 and 1. The pass should cut the collect to 2 sources and its
   // result mask to 0x3, after which the moves behind components 2 and 3 have no reader and go
   // too.
   k->srcs[0]->wrmask = 0x3;
   // Reachable only through an ordering dependency.
   qsc_reg *ordered = c.mov(nullptr, QSC_TYPE_U32, 9);
   // An ordering dependency says when something runs, not that its value is needed. It must not
   // keep the instruction alive, and the slot has to be cleared so that k does not point at a
   // removed instruction.
   qsc_instr_add_dep(k, ordered->instr);
   // Lock, unlock and end have no destinations and are not in the keeps list, yet they have
   // effects. The pass must leave them in place without a reader.
   qsc_instr *lock = Cfg::op(c.b, OPC_LOCK);
   qsc_instr *unlock = Cfg::op(c.b, OPC_UNLOCK);
   qsc_instr *end = Cfg::op(c.b, OPC_END);
   // An array whose only access dies.
   qsc_array *arr = rzalloc(c.ir, qsc_array);
   arr->id = 1;
   arr->length = 2;
   qsc_list_add_tail(&arr->node, &c.ir->arrays);
   qsc_instr *aw = qsc_instr_create_at(qsc_before_instr(lock), OPC_MOV, 1, 1);
   // Carries both the array and the SSA flag, the state after arrays have been converted. Nothing
   // reads this write, so it dies, and the array declaration goes with its last access.
   qsc_reg *ad = qsc_dst_create(aw, QSC_REGID_INVALID, QSC_REG_ARRAY | QSC_REG_SSA);
   ad->instr = aw;
   ad->array.id = 1;
   qsc_src_create(aw, 0, QSC_REG_IMMED);
   // Use sets an earlier pass left: none is left behind.
   k->uses = lock->uses = _zuna_pointer_set_create(c.ir);

   EXPECT_TRUE(qsc_dce(c.ir, c.v));
   // Use sets are scratch data of a single pass. Two instructions start with a set in place, and
   // after the run no instruction may still hold one, or a later pass could take stale users for
   // real ones.
   qsc_foreach_block (b, &c.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         EXPECT_EQ(i->uses, nullptr);
   EXPECT_FALSE(c.present(dead->instr));
   EXPECT_FALSE(c.present(ordered->instr));
   EXPECT_EQ(k->deps[0], nullptr);
   EXPECT_EQ(col->num_srcs, 2u);
   EXPECT_FALSE(c.present(parts[2]->instr) || c.present(parts[3]->instr));
   EXPECT_EQ(cd->wrmask, 0x3);
   EXPECT_TRUE(c.present(lock) && c.present(unlock) && c.present(end));
   EXPECT_FALSE(c.present(aw));
   EXPECT_TRUE(qsc_list_is_empty(&c.ir->arrays));
   EXPECT_QSC_SSA_VALID(c.ir);
   EXPECT_FALSE(qsc_dce(c.ir, c.v));
}

// Dead code elimination tells when it changed a kept collect's sources,
// which copy propagation reads; removing a dead move alone changes none.
TEST(QscDce, TellsWhenAKeptCollectLostSources)
{
   for (bool trim : {false, true}) {
      Clean c;
      qsc_reg *x = c.mov(nullptr, QSC_TYPE_U32, 1);
      // A dead copy present in both rounds, so the pass reports progress either way. The collects
      // flag then has to come from the trimmed collect and not from progress in general.
      c.mov(x);
      qsc_reg *parts[2] = {c.mov(nullptr, QSC_TYPE_U32, 2), c.mov(nullptr, QSC_TYPE_U32, 3)};
      qsc_instr *col = qsc_instr_create_at_end(c.b, OPC_META_COLLECT, 1, 2);
      qsc_reg *cd = qsc_dst_create(col, QSC_REGID_INVALID, QSC_REG_SSA);
      cd->instr = col;
      for (qsc_reg *part : parts)
         qsc_src_create(col, QSC_REGID_INVALID, QSC_REG_SSA)->def = part;
      qsc_instr *k = c.keep({cd, x});
      k->srcs[0]->wrmask = trim ? 0x1 : 0x3;
      Cfg::op(c.b, OPC_END);
      // Preset to the opposite of the expected answer, so the check fails if the pass leaves the
      // flag unwritten.
      bool collects = !trim;
      EXPECT_TRUE(qsc_dce_collects(c.ir, c.v, &collects)) << trim;
      EXPECT_EQ(collects, trim);
      EXPECT_EQ(col->num_srcs, trim ? 1u : 2u);
      // With nothing left to remove the flag must be written as false too. In the trimming round
      // it still holds true from the first call.
      EXPECT_FALSE(qsc_dce_collects(c.ir, c.v, &collects)) << trim;
      EXPECT_FALSE(collects) << trim;
   }
}

// What only an ordering dependency reached keeps its sources for one round;
// once it is gone they go in a later round, and nothing left reads them.
TEST(QscDce, SourcesOfAnOrderingOnlyValueGoInALaterRound)
{
   Clean c;
   qsc_reg *x = c.mov(nullptr, QSC_TYPE_U32, 5);
   // x has one reader, the ordered copy, and that copy is reachable through the dependency alone.
   // Removing the copy is what makes x dead, so x can go no sooner than the following round.
   qsc_reg *ordered = c.mov(x);
   qsc_reg *kept = c.mov(nullptr, QSC_TYPE_U32, 7);
   qsc_instr *k = c.keep({kept});
   qsc_instr_add_dep(k, ordered->instr);
   Cfg::op(c.b, OPC_END);

   EXPECT_TRUE(qsc_dce(c.ir, c.v));
   EXPECT_FALSE(c.present(ordered->instr));
   // Both rounds happen inside one call: x is already gone here, and the second call below has
   // nothing to do.
   EXPECT_FALSE(c.present(x->instr));
   EXPECT_TRUE(c.present(kept->instr));
   EXPECT_EQ(k->deps[0], nullptr);
   EXPECT_QSC_SSA_VALID(c.ir);
   EXPECT_FALSE(qsc_dce(c.ir, c.v));
}

// An unread sample-mask input survives exactly where the device needs it
// for reading the shading rate and the variant reads the shading rate.
TEST(QscDce, SampleMaskKeptForShadingRateReads)
{
   struct {
      bool gen7; // 740 has the quirk, 630 not
      bool reads_rate;
      bool kept;
   } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
   for (const auto &k : cases) {
      auto owned = k.gen7 ? std::make_unique<Clean>(QSC_GEN7, ZUNA_SHADER_FRAGMENT)
                          : std::make_unique<Clean>(QSC_GEN6, ZUNA_SHADER_FRAGMENT);
      Clean &c = *owned;
      // Checks the device table before the pass runs, so a wrong quirk entry is reported as such
      // and not as a dead code failure.
      ASSERT_EQ(c.v->compiler->device_info->reading_shading_rate_requires_smask_quirk, k.gen7);
      c.v->uses_shading_rate_in = k.reads_rate;
      qsc_instr *in = qsc_instr_create_at_end(c.b, OPC_META_INPUT, 1, 0);
      qsc_dst_create(in, QSC_REGID_INVALID, QSC_REG_SSA)->instr = in;
      in->input.sysval = SYSTEM_VALUE_SAMPLE_MASK_IN;
      qsc_instr *other = qsc_instr_create_at_end(c.b, OPC_META_INPUT, 1, 0);
      qsc_dst_create(other, QSC_REGID_INVALID, QSC_REG_SSA)->instr = other;
      // A second unread input that the quirk does not cover. It must go in each of the four cases,
      // which shows that the exception is tied to the sample mask and not to inputs in general.
      other->input.sysval = SYSTEM_VALUE_SAMPLE_ID;
      Cfg::op(c.b, OPC_END);
      qsc_dce(c.ir, c.v);
      EXPECT_EQ(c.present(in), k.kept) << k.gen7 << k.reads_rate;
      EXPECT_FALSE(c.present(other));
   }
}

TEST(QscDce, TextureWriteMasksFollowTheComponentsRead)
{
   // Mask 0x7 reads components 0 to 2 and 0x1 just component 0. The sample starts out writing 0xf
   // and must come down to exactly the mask that was read.
   for (unsigned read : {0x7u, 0x1u}) {
      Clean c;
      qsc_instr *sam = qsc_instr_create_at_end(c.b, OPC_SAM, 1, 1);
      qsc_reg *sd = qsc_dst_create(sam, QSC_REGID_INVALID, QSC_REG_SSA);
      sd->instr = sam;
      sd->wrmask = 0xf;
      qsc_src_create(sam, 0, QSC_REG_IMMED);
      std::vector<qsc_reg *> comps;
      for (unsigned k = 0; k < 4; k++) {
         qsc_instr *sp = qsc_instr_create_at_end(c.b, OPC_META_SPLIT, 1, 1);
         qsc_reg *d = qsc_dst_create(sp, QSC_REGID_INVALID, QSC_REG_SSA);
         d->instr = sp;
         sp->split.off = int32_t(k);
         qsc_reg *s = qsc_src_create(sp, QSC_REGID_INVALID, QSC_REG_SSA);
         s->def = sd;
         // Each split takes the whole vector as its source and picks one component by its offset.
         // This mask must therefore shrink together with the sample's, or the two would disagree
         // on the size of the vector.
         s->wrmask = 0xf;
         if (read & (1u << k))
            comps.push_back(d);
      }
      c.keep(comps);
      Cfg::op(c.b, OPC_END);
      qsc_dce(c.ir, c.v);
      EXPECT_EQ(sd->wrmask, read) << read;
      /* a kept split reads the mask left by the later removed ones */
      for (qsc_reg *d : comps)
         EXPECT_EQ(d->instr->srcs[0]->wrmask, read) << read;
      EXPECT_QSC_SSA_VALID(c.ir);
   }
}

// --- Conversion folding --------------------------------------------------------

namespace {

struct Fold : Clean {
   // Builds a two-source instruction fed by two immediate moves. With half_srcs the moves, the
   // sources and the result all carry the half flag, so the widths agree before the pass runs.
   qsc_reg *alu(uint32_t opc, bool half_srcs = false, uint32_t flags = 0)
   {
      qsc_reg *a = mov(nullptr, half_srcs ? QSC_TYPE_U16 : QSC_TYPE_U32, 1);
      qsc_reg *b2 = mov(nullptr, half_srcs ? QSC_TYPE_U16 : QSC_TYPE_U32, 2);
      if (half_srcs)
         a->flags |= QSC_REG_HALF, b2->flags |= QSC_REG_HALF;
      qsc_instr *i = qsc_instr_create_at_end(b, opc, 1, 2);
      i->flags = flags;
      qsc_reg *d = qsc_dst_create(i, QSC_REGID_INVALID, QSC_REG_SSA | (half_srcs ? (unsigned)QSC_REG_HALF : 0u));
      d->instr = i;
      for (qsc_reg *x : {a, b2}) {
         qsc_reg *s = qsc_src_create(i, QSC_REGID_INVALID, QSC_REG_SSA | (x->flags & QSC_REG_HALF));
         s->def = x;
      }
      return d;
   }
   // Appends a conversion of v and a store of its result, so the conversion has a reader. The
   // source's width comes from v's register and not from the from type, which lets a test read a
   // u32 value as s32.
   qsc_instr *cov(qsc_reg *v, uint32_t from, uint32_t to, uint32_t rounding = 0)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_MOV, 1, 1);
      const bool half = qsc_type_is_half(to) || to == QSC_TYPE_U8; /* u8 sits in a half register */
      qsc_reg *d = qsc_dst_create(i, QSC_REGID_INVALID, QSC_REG_SSA | (half ? (unsigned)QSC_REG_HALF : 0u));
      d->instr = i;
      i->cat1.from_type = from;
      i->cat1.to_type = to;
      i->cat1.rounding = rounding;
      qsc_reg *s = qsc_src_create(i, QSC_REGID_INVALID, QSC_REG_SSA | (v->flags & QSC_REG_HALF));
      s->def = v;
      keep({d});
      return i;
   }
};

} // namespace

TEST(QscCf, ProducersWriteThePrecisionTheirConversionsAsk)
{
   {
      Fold f;
      qsc_reg *v = f.alu(OPC_ADD_F);
      qsc_instr *c = f.cov(v, QSC_TYPE_F32, QSC_TYPE_F16);
      EXPECT_TRUE(qsc_cf(f.ir, f.v));
      EXPECT_TRUE(v->flags & QSC_REG_HALF);
      // The producer now writes f16 itself, so the conversion has nothing left to convert. It
      // stays as a move between equal types, for copy propagation to deal with.
      EXPECT_EQ(c->cat1.from_type, c->cat1.to_type);
      EXPECT_TRUE(c->srcs[0]->flags & QSC_REG_HALF);
      EXPECT_QSC_SSA_VALID(f.ir);
   }
   {
      // An 8-bit result is written to the half register the conversion has.
      Fold f;
      qsc_reg *v = f.alu(OPC_ADD_U);
      qsc_instr *c = f.cov(v, QSC_TYPE_U32, QSC_TYPE_U8);
      EXPECT_TRUE(qsc_cf(f.ir, f.v));
      EXPECT_TRUE(v->flags & QSC_REG_HALF);
      EXPECT_EQ(c->cat1.from_type, uint32_t(QSC_TYPE_U8));
      EXPECT_TRUE(c->srcs[0]->flags & QSC_REG_HALF);
      EXPECT_QSC_SSA_VALID(f.ir);
   }
   {
      // Narrowing to u16 and s16 fold together.
      Fold f;
      qsc_reg *v = f.alu(OPC_ADD_U);
      // Truncating a 32-bit sum to 16 bits gives the same bits for u16 and s16. Both users can
      // thus share one half result, and the opcode keeps its signedness.
      f.cov(v, QSC_TYPE_U32, QSC_TYPE_U16);
      f.cov(v, QSC_TYPE_S32, QSC_TYPE_S16); // read as signed, narrowed
      EXPECT_TRUE(qsc_cf(f.ir, f.v));
      EXPECT_TRUE(v->flags & QSC_REG_HALF);
      EXPECT_EQ(v->instr->opc, uint32_t(OPC_ADD_U));
   }
   {
      // Widening one 16-bit add.u to u32 and s32 asks for both signednesses.
      Fold f;
      // Widening to u32 fills the upper bits with zeros and widening to s32 copies the sign, so
      // 0xffff becomes 65535 or -1. One producer cannot write both, and the pass must leave
      // everything as it was.
      qsc_reg *v = f.alu(OPC_ADD_U, true);
      f.cov(v, QSC_TYPE_U16, QSC_TYPE_U32);
      f.cov(v, QSC_TYPE_S16, QSC_TYPE_S32);
      EXPECT_FALSE(qsc_cf(f.ir, f.v));
   }
   {
      // One widening user of the other signedness switches the opcode...
      Fold f;
      // The low 16 bits of a sum do not depend on signedness, so add.u can become add.s when the
      // sole user wants sign extension.
      qsc_reg *v = f.alu(OPC_ADD_U, true);
      f.cov(v, QSC_TYPE_S16, QSC_TYPE_S32);
      EXPECT_TRUE(qsc_cf(f.ir, f.v));
      EXPECT_EQ(v->instr->opc, uint32_t(OPC_ADD_S));
      // ...unless the producer saturates.
      Fold g;
      // Saturation clamps to a range that depends on signedness, 0 to 65535 against -32768 to
      // 32767. Switching the opcode here would change the result.
      qsc_reg *w = g.alu(OPC_ADD_U, true, QSC_INSTR_SAT);
      g.cov(w, QSC_TYPE_S16, QSC_TYPE_S32);
      EXPECT_FALSE(qsc_cf(g.ir, g.v));
   }
}

TEST(QscCf, WhatNeverFolds)
{
   struct {
      const char *what;
      uint32_t opc;
      bool half;
      uint32_t from, to, rounding;
      bool extra_alu_user;
   } cases[] = {
      {"mixed users", OPC_ADD_F, false, QSC_TYPE_F32, QSC_TYPE_F16, 0, true},
      {"rounding mode", OPC_ADD_F, false, QSC_TYPE_F32, QSC_TYPE_F16, 1, false},
      {"float to integer", OPC_ADD_F, false, QSC_TYPE_F32, QSC_TYPE_U16, 0, false},
      {"mul.u24 read as 16 bits", OPC_MUL_U24, true, QSC_TYPE_U16, QSC_TYPE_U32, 0, false},
      {"mad.u24", OPC_MAD_U24, false, QSC_TYPE_U32, QSC_TYPE_U16, 0, false},
      {"add.f16 from full sources", OPC_MIN_F, false, QSC_TYPE_F32, QSC_TYPE_F16, 0, false},
   };
   for (auto &t : cases) {
      Fold f;
      qsc_reg *v = f.alu(t.opc, t.half);
      f.cov(v, t.from, t.to, t.rounding);
      // A second user reads the value at full precision. Narrowing the producer for the
      // conversion's sake would take bits away from this multiply.
      if (t.extra_alu_user) {
         qsc_instr *m = qsc_instr_create_at_end(f.b, OPC_MUL_F, 1, 2);
         qsc_reg *d = qsc_dst_create(m, QSC_REGID_INVALID, QSC_REG_SSA);
         d->instr = m;
         for (int k = 0; k < 2; k++)
            qsc_src_create(m, QSC_REGID_INVALID, QSC_REG_SSA)->def = v;
         f.keep({d});
      }
      EXPECT_FALSE(qsc_cf(f.ir, f.v)) << t.what;
      // The half flag may be there just where the case started with half sources. In the others
      // its presence would mean that the pass changed the register while reporting no change.
      EXPECT_FALSE(v->flags & QSC_REG_HALF && !t.half) << t.what;
   }
}

TEST(QscImmConstToPreamble, SixImmediatesMakeTwoStores)
{
   for (bool preamble_device : {true, false}) {
      Cfg c = preamble_device ? Cfg(QSC_GEN8) : Cfg(QSC_GEN7);
      // A zeroed layout, allocated under the variant so that it is freed with it. It has to be in
      // place before immediates are added and placed.
      c.v->const_layout = (qsc_const_state *)rzalloc_size(c.v, sizeof(qsc_const_state));
      for (uint32_t k = 0; k < 6; k++)
         qsc_const_add_imm(c.v, 0x100 + k);
      qsc_block *main_block = c.block();
      Cfg::op(main_block, OPC_END);
      // The result tells whether the device could take the immediates in a preamble. Without one
      // the pass must leave the IR without any constant store.
      EXPECT_EQ(qsc_imm_const_to_preamble(c.ir, c.v), preamble_device);
      unsigned stores = 0, values = 0;
      qsc_foreach_block (b, &c.ir->blocks)
         qsc_foreach_instr (i, &b->instr_list) {
            if (i->opc != OPC_STC)
               continue;
            stores++;
            // Source 1 of the store holds the data. A collect there stands for as many values as
            // it has sources, and anything else counts as one, so six immediates in two stores
            // still add up to 6.
            qsc_instr *v = qsc_ssa_src_instr(i->srcs[1]);
            values += v && v->opc == OPC_META_COLLECT ? v->num_srcs : 1;
            EXPECT_NE(b, main_block);
         }
      EXPECT_EQ(stores, preamble_device ? 2u : 0u);
      EXPECT_EQ(values, preamble_device ? 6u : 0u);
      if (preamble_device) {
         // The preamble becomes the first block of the list, ahead of the old entry, and ends in
         // shps, which decides whether the body behind it runs.
         qsc_block *first = qsc_container_of(c.ir->blocks.next, qsc_block, node);
         EXPECT_EQ(qsc_block_get_terminator(first)->opc, uint32_t(OPC_SHPS));
         // A second run keeps the preamble and adds to its body.
         EXPECT_TRUE(qsc_imm_const_to_preamble(c.ir, c.v));
         EXPECT_EQ(qsc_container_of(c.ir->blocks.next, qsc_block, node), first);
      }
   }
}

// --- Shared phis, predicates, shared folding -------------------------------------

namespace {

// Adds helpers that make registers with chosen flags. Flags are passed separately for a
// destination and for each source and are not copied from the definition, so a test has to put the
// shared flag on both ends itself.
struct Shared : Clean {
   using Clean::Clean;
   qsc_reg *dst(qsc_instr *i, unsigned flags)
   {
      qsc_reg *d = qsc_dst_create(i, QSC_REGID_INVALID, QSC_REG_SSA | flags);
      d->instr = i;
      return d;
   }
   qsc_reg *src(qsc_instr *i, qsc_reg *def, unsigned flags = 0)
   {
      qsc_reg *s = qsc_src_create(i, QSC_REGID_INVALID, QSC_REG_SSA | flags);
      s->def = def;
      return s;
   }
   // The two inputs are ordinary immediate moves and just the result is shared, so the producer
   // itself is what a pass has to treat as shared.
   qsc_reg *shared_value(qsc_block *blk, uint32_t opc = OPC_ADD_U)
   {
      qsc_reg *a = mov(nullptr, QSC_TYPE_U32, 3, blk), *c = mov(nullptr, QSC_TYPE_U32, 4, blk);
      qsc_instr *i = qsc_instr_create_at_end(blk, opc, 1, 2);
      qsc_reg *d = dst(i, QSC_REG_SHARED);
      src(i, a);
      src(i, c);
      return d;
   }
   // Compares x with an immediate. The defaults, not-equal with an immediate of 0, form the truth
   // test that the predicate pass can look through.
   qsc_instr *cmp(qsc_block *blk, uint32_t opc, qsc_reg *x, int32_t imm, uint32_t cond = QSC_COND_NE,
                  unsigned xflags = 0)
   {
      qsc_instr *i = qsc_instr_create_at_end(blk, opc, 1, 2);
      dst(i, 0);
      i->cat2.cond = cond;
      src(i, x, xflags);
      qsc_src_create(i, 0, QSC_REG_IMMED)->iim_val = imm;
      return i;
   }
   // A branch whose source is marked as a predicate while the value it names is an ordinary
   // register. Closing that gap is the job of the predicate pass.
   qsc_instr *pred_user(qsc_block *blk, qsc_reg *p)
   {
      qsc_instr *br = qsc_instr_create_at_end(blk, OPC_BR, 0, 1);
      src(br, p, QSC_REG_PREDICATE);
      return br;
   }
};

} // namespace

TEST(QscSharedPhis, OnlyBlocksWithExtraPhysicalEdgesLoseThem)
{
   for (bool extra_edge : {false, true}) {
      Shared c;
      auto b = c.blocks(3);
      Cfg::edge(c.b, 0, b[0]);
      Cfg::edge(b[0], 0, b[2]);
      Cfg::edge(b[1], 0, b[2]);
      Cfg::edge(c.b, 1, b[1]);
      qsc_reg *x = c.shared_value(b[0]), *y = c.shared_value(b[1]);
      qsc_instr *phi = qsc_instr_create_at(qsc_before_block(b[2]), OPC_META_PHI, 1, 2);
      qsc_reg *pd = c.dst(phi, QSC_REG_SHARED);
      c.src(phi, x, QSC_REG_SHARED);
      c.src(phi, y, QSC_REG_SHARED);
      qsc_instr *user = c.keep({pd}, b[2]);
      // Physical edges are linked by hand because the reconvergence pass does not run here. These
      // four mirror the logical graph.
      qsc_block_link_physical(c.b, b[0]);
      qsc_block_link_physical(c.b, b[1]);
      qsc_block_link_physical(b[0], b[2]);
      qsc_block_link_physical(b[1], b[2]);
      // Runs from one side of the diamond into the other, so control can pass through both before
      // the join. The phi's own block gets no new edge; what changes is that its predecessor b0
      // now has a second physical successor.
      if (extra_edge)
         qsc_block_link_physical(b[0], b[1]);
      Cfg::op(b[2], OPC_END);
      EXPECT_EQ(qsc_lower_shared_phis(c.ir), extra_edge);
      EXPECT_EQ(bool(pd->flags & QSC_REG_SHARED), !extra_edge);
      if (extra_edge) {
         // The user reads a shared copy made after the phi; the sources come
         // through ordinary moves at the ends of the predecessors.
         qsc_instr *copy = qsc_ssa_src_instr(user->srcs[0]);
         ASSERT_NE(copy, nullptr);
         EXPECT_EQ(copy->opc, uint32_t(OPC_MOV));
         EXPECT_TRUE(copy->dsts[0]->flags & QSC_REG_SHARED);
         EXPECT_EQ(copy->srcs[0]->def, pd);
         // The moves are ordinary ones, so a fiber's value survives even when the other side runs
         // in between. Neither phi source may keep the shared flag.
         for (unsigned s = 0; s < 2; s++) {
            EXPECT_FALSE(phi->srcs[s]->flags & QSC_REG_SHARED);
            EXPECT_EQ(qsc_ssa_src_instr(phi->srcs[s])->opc, uint32_t(OPC_MOV));
         }
      }
      EXPECT_QSC_SSA_VALID(c.ir);
   }
}

TEST(QscOptPredicates, PredicatesReadTheComparison)
{
   Shared c;
   qsc_reg *y = c.mov(nullptr, QSC_TYPE_U32, 5);
   // With y = 5 this gives 1, since 5 < 9. Then ne1 and ne2 are 1 as well, because testing a truth
   // value against 0 keeps it, and both can be traced back to lt.
   qsc_instr *lt = c.cmp(c.b, OPC_CMPS_S, y, 9, QSC_COND_LT);
   qsc_instr *ne1 = c.cmp(c.b, OPC_CMPS_S, lt->dsts[0], 0);
   qsc_instr *ne2 = c.cmp(c.b, OPC_CMPS_S, ne1->dsts[0], 0);
   // Testing against 1 inverts the value: with lt = 1 this gives 0. It cannot be replaced by lt,
   // so its user must go on reading this comparison.
   qsc_instr *against1 = c.cmp(c.b, OPC_CMPS_S, lt->dsts[0], 1);
   qsc_instr *u1 = c.pred_user(c.b, ne2->dsts[0]);
   qsc_instr *u2 = c.pred_user(c.b, ne1->dsts[0]);
   qsc_instr *u3 = c.pred_user(c.b, against1->dsts[0]);
   Cfg::op(c.b, OPC_END);
   EXPECT_TRUE(qsc_opt_predicates(c.ir));
   qsc_instr *clone = qsc_ssa_src_instr(u1->srcs[0]);
   ASSERT_NE(clone, nullptr);
   EXPECT_EQ(clone->opc, uint32_t(OPC_CMPS_S));
   // The clone keeps lt's condition, so the branch tests y < 9 directly and the two chained
   // comparisons drop out of its path.
   EXPECT_EQ(clone->cat2.cond, uint32_t(QSC_COND_LT));
   EXPECT_TRUE(clone->dsts[0]->flags & QSC_REG_PREDICATE);
   EXPECT_EQ(qsc_ssa_src_instr(u2->srcs[0]), clone); // one clone per producer
   EXPECT_EQ(qsc_container_of(lt->node.next, qsc_instr, node), clone); // right after it
   EXPECT_EQ(qsc_ssa_src_instr(u3->srcs[0]), against1);
   EXPECT_QSC_SSA_VALID(c.ir);

   // Without scalar predicates a comparison of two shared values keeps its test.
   Shared g(QSC_GEN6);
   qsc_reg *s = g.shared_value(g.b);
   // Both operands are shared, and this device has no scalar predicates to hold the outcome of
   // such a comparison. The branch must keep the not-equal test that reads the shared result.
   qsc_instr *scmp = qsc_instr_create_at_end(g.b, OPC_CMPS_U, 1, 2);
   g.dst(scmp, QSC_REG_SHARED);
   g.src(scmp, s, QSC_REG_SHARED);
   g.src(scmp, s, QSC_REG_SHARED);
   qsc_instr *ne = g.cmp(g.b, OPC_CMPS_S, scmp->dsts[0], 0);
   qsc_instr *pu = g.pred_user(g.b, ne->dsts[0]);
   Cfg::op(g.b, OPC_END);
   EXPECT_FALSE(qsc_opt_predicates(g.ir));
   EXPECT_EQ(qsc_ssa_src_instr(pu->srcs[0]), ne);
}

TEST(QscSharedFold, ProducersWriteOrdinaryRegisters)
{
   {
      // A shared ldc feeding a move: the ldc becomes non-uniform; its other
      // user gets the shared value from a new move.
      Shared c;
      qsc_instr *ldc = qsc_instr_create_at_end(c.b, OPC_LDC, 1, 1);
      // Marks the load as uniform, which goes with a shared destination. When the destination
      // becomes ordinary the flag has to be dropped too, as the two must agree.
      ldc->flags |= QSC_INSTR_U;
      qsc_reg *ld = c.dst(ldc, QSC_REG_SHARED);
      qsc_src_create(ldc, 0, QSC_REG_IMMED);
      qsc_instr *mv = qsc_instr_create_at_end(c.b, OPC_MOV, 1, 1);
      mv->cat1.from_type = mv->cat1.to_type = QSC_TYPE_U32;
      qsc_reg *md = c.dst(mv, 0);
      c.src(mv, ld, QSC_REG_SHARED);
      qsc_instr *other = c.keep({ld});
      // keep makes its source without the shared flag, so it is added here to match the
      // definition.
      other->srcs[0]->flags |= QSC_REG_SHARED;
      c.keep({md});
      Cfg::op(c.b, OPC_END);
      EXPECT_TRUE(qsc_shared_fold(c.ir));
      EXPECT_FALSE(ldc->flags & QSC_INSTR_U);
      EXPECT_FALSE(ld->flags & QSC_REG_SHARED);
      qsc_instr *copy = qsc_ssa_src_instr(other->srcs[0]);
      // The load now writes an ordinary register, while this user still asks for a shared one. A
      // separate move has to stand between them.
      ASSERT_NE(copy, ldc);
      EXPECT_TRUE(copy->dsts[0]->flags & QSC_REG_SHARED);
      EXPECT_QSC_SSA_VALID(c.ir);
   }
   for (uint32_t opc : {uint32_t(OPC_ADD_F), uint32_t(OPC_ADD_U)}) {
      // A converting move folds only into an unsigned producer.
      Shared c;
      qsc_reg *v = c.shared_value(c.b, opc);
      qsc_instr *mv = qsc_instr_create_at_end(c.b, OPC_MOV, 1, 1);
      // The move turns u32 into u16, which fits the integer add but not the float one, whose
      // result is no u32. So the fold is expected for add.u alone.
      mv->cat1.from_type = QSC_TYPE_U32;
      mv->cat1.to_type = QSC_TYPE_U16;
      c.keep({c.dst(mv, QSC_REG_HALF)});
      c.src(mv, v, QSC_REG_SHARED);
      qsc_instr *end = Cfg::op(c.b, OPC_END);
      // A use set an earlier pass left is not taken for the producer's.
      v->instr->uses = _zuna_pointer_set_create(c.ir);
      // The set names the end instruction, which does not read the producer. Counting on it would
      // give a wrong picture of the users, so the pass has to build its own sets and clear them
      // afterwards.
      _zuna_set_add(v->instr->uses, end);
      EXPECT_EQ(qsc_shared_fold(c.ir), opc == OPC_ADD_U);
      qsc_foreach_block (b, &c.ir->blocks)
         qsc_foreach_instr (i, &b->instr_list)
            EXPECT_EQ(i->uses, nullptr);
   }
}

TEST(QscSharedFold, AMoveAFoldMadeOrdinaryFoldsInTurn)
{
   // The later block's fold leaves the shared-to-shared move writing an
   // ordinary register, so the walk folds that move into the ldc too; the
   // ldc's other user still reads a shared copy.
   Shared c;
   qsc_block *later = c.block();
   qsc_instr *ldc = qsc_instr_create_at_end(c.b, OPC_LDC, 1, 1);
   ldc->flags |= QSC_INSTR_U;
   qsc_reg *ld = c.dst(ldc, QSC_REG_SHARED);
   qsc_src_create(ldc, 0, QSC_REG_IMMED);
   qsc_instr *inner = qsc_instr_create_at_end(c.b, OPC_MOV, 1, 1);
   inner->cat1.from_type = inner->cat1.to_type = QSC_TYPE_U32;
   // Shared on both sides, so at first this move is no candidate. It becomes one when the fold in
   // the later block makes its destination ordinary.
   qsc_reg *id = c.dst(inner, QSC_REG_SHARED);
   c.src(inner, ld, QSC_REG_SHARED);
   qsc_instr *other = c.keep({ld});
   other->srcs[0]->flags |= QSC_REG_SHARED;
   Cfg::jump(c.b, later);
   qsc_instr *mv = qsc_instr_create_at_end(later, OPC_MOV, 1, 1);
   mv->cat1.from_type = mv->cat1.to_type = QSC_TYPE_U32;
   c.keep({c.dst(mv, 0)}, later);
   c.src(mv, id, QSC_REG_SHARED);
   Cfg::op(later, OPC_END);
   EXPECT_TRUE(qsc_shared_fold(c.ir));
   EXPECT_FALSE(id->flags & QSC_REG_SHARED);
   EXPECT_FALSE(ld->flags & QSC_REG_SHARED);
   EXPECT_FALSE(ldc->flags & QSC_INSTR_U);
   qsc_instr *copy = qsc_ssa_src_instr(other->srcs[0]);
   ASSERT_NE(copy, ldc);
   EXPECT_TRUE(copy->dsts[0]->flags & QSC_REG_SHARED);
   // The copy reads the load directly and not the folded inner move, so the chain does not grow
   // with the second fold.
   EXPECT_EQ(qsc_ssa_src_instr(copy->srcs[0]), ldc);
   EXPECT_QSC_SSA_VALID(c.ir);
}

// --- Copy propagation --------------------------------------------------------------

namespace {

struct Copy : Shared {
   Copy()
   {
      // Copy propagation consults the layout when it places immediates in the constant file, so a
      // zeroed one has to exist before the pass runs.
      v->const_layout = (qsc_const_state *)rzalloc_size(v, sizeof(qsc_const_state));
      v->stage = ZUNA_SHADER_FRAGMENT;
   }
   // Takes raw bits, not a number, so a half immediate has to be passed in its 16-bit form. The
   // two types are equal, which makes this a plain load and not a conversion.
   qsc_reg *imm_mov(uint32_t bits, bool half = false)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_MOV, 1, 1);
      const uint32_t t = half ? QSC_TYPE_F16 : QSC_TYPE_F32;
      i->cat1.from_type = i->cat1.to_type = t;
      qsc_reg *d = dst(i, half ? (unsigned)QSC_REG_HALF : 0u);
      qsc_src_create(i, 0, QSC_REG_IMMED | (half ? (unsigned)QSC_REG_HALF : 0u))->uim_val = bits;
      return d;
   }
   // Builds a two-source instruction and a store that keeps it alive. aflags go to the first
   // source alone; modifiers on the second are added by the tests afterwards. The result's width
   // follows a.
   qsc_instr *alu2(uint32_t opc, qsc_reg *a, qsc_reg *c, unsigned aflags = 0)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, opc, 1, 2);
      keep({dst(i, a->flags & QSC_REG_HALF)});
      src(i, a, aflags | (a->flags & QSC_REG_HALF));
      src(i, c, c->flags & QSC_REG_HALF);
      return i;
   }
   // A value nothing is known about: an input.
   qsc_reg *value()
   {
      // An input has no sources, so nothing can be folded through it. Copy chains end here, which
      // is why tests expect to find it as the final definition.
      qsc_instr *i = qsc_instr_create_at_end(b, OPC_META_INPUT, 1, 0);
      return dst(i, 0);
   }
};

uint32_t bits_of(float f)
{
   uint32_t u;
   // Copying the bytes reads the representation without breaking the aliasing rules, as a pointer
   // cast would.
   memcpy(&u, &f, 4);
   return u;
}

} // namespace

TEST(QscCp, ImmediatesTheEncodingTakesOrTheConstantFile)
{
   {
      Copy c;
      qsc_reg *x = c.value();
      x->flags &= ~QSC_REG_SHARED;
      qsc_instr *add = c.alu2(OPC_ADD_F, x, c.imm_mov(bits_of(0.5f)));
      Cfg::op(c.b, OPC_END);
      EXPECT_TRUE(qsc_cp(c.ir, c.v, true));
      EXPECT_TRUE(add->srcs[1]->flags & QSC_REG_IMMED);
      EXPECT_EQ(add->srcs[1]->iim_val, qsc_flut(add->srcs[1]) >= 0 ? add->srcs[1]->iim_val : 1);
      // The source holds an index into the float table and not the bits of 0.5, so the index is
      // turned back into bits before the comparison.
      EXPECT_EQ(qsc_flut_value(add->srcs[1]->iim_val, false), bits_of(0.5f));
   }
   for (bool lower : {true, false}) {
      Copy c;
      qsc_reg *x = c.value();
      x->flags &= ~QSC_REG_SHARED;
      // 3.25 has no entry in the float table, so the instruction cannot hold it. It goes to the
      // constant file when lowering is allowed, and otherwise the move stays.
      qsc_reg *m = c.imm_mov(bits_of(3.25f));
      qsc_instr *add = c.alu2(OPC_ADD_F, x, m);
      Cfg::op(c.b, OPC_END);
      qsc_cp(c.ir, c.v, lower);
      if (lower) {
         EXPECT_TRUE(add->srcs[1]->flags & QSC_REG_CONST);
         ASSERT_EQ(c.v->imm_used, 1u);
         EXPECT_EQ(c.v->imms[0], bits_of(3.25f));
      } else {
         EXPECT_EQ(add->srcs[1]->def, m);
         EXPECT_EQ(c.v->imm_used, 0u);
      }
   }
}

TEST(QscCp, ModifiersMergeAndHalvesWiden)
{
   {
      // A negated immediate lowered to a constant holds the negated value.
      Copy c;
      qsc_reg *x = c.value();
      x->flags &= ~QSC_REG_SHARED;
      qsc_reg *m = c.imm_mov(bits_of(3.25f));
      qsc_instr *add = c.alu2(OPC_ADD_F, x, m);
      add->srcs[1]->flags |= QSC_REG_FNEG;
      Cfg::op(c.b, OPC_END);
      qsc_cp(c.ir, c.v, true);
      ASSERT_TRUE(add->srcs[1]->flags & QSC_REG_CONST);
      EXPECT_FALSE(add->srcs[1]->flags & QSC_REG_FNEG);
      // The negation is applied to the stored value, 0xc0500000 instead of 0x40500000, so the flag
      // must be gone from the source. Keeping both would negate twice.
      EXPECT_EQ(c.v->imms[0], bits_of(-3.25f));
   }
   {
      // A half immediate used by a float instruction is stored as 32 bits.
      Copy c;
      qsc_reg *x = c.value();
      x->flags = (x->flags & ~QSC_REG_SHARED) | QSC_REG_HALF;
      // 3.25 is 0x4280 as a half and 0x40500000 as a float. The constant file entry must hold the
      // second form, although the instruction reads it as a half.
      qsc_reg *m = c.imm_mov(_zuna_float_to_half(3.25f), true);
      qsc_instr *add = c.alu2(OPC_ADD_F, x, m);
      Cfg::op(c.b, OPC_END);
      qsc_cp(c.ir, c.v, true);
      ASSERT_EQ(c.v->imm_used, 1u);
      EXPECT_EQ(c.v->imms[0], bits_of(3.25f));
      EXPECT_TRUE(add->srcs[1]->flags & QSC_REG_CONST);
   }
   {
      // A negating move folded under an absolute value loses the negate.
      Copy c;
      qsc_reg *x = c.value();
      x->flags &= ~QSC_REG_SHARED;
      qsc_instr *neg = qsc_instr_create_at_end(c.b, OPC_ABSNEG_F, 1, 1);
      qsc_reg *nd = c.dst(neg, 0);
      c.src(neg, x, QSC_REG_FNEG);
      qsc_reg *y = c.value();
      y->flags &= ~QSC_REG_SHARED;
      qsc_instr *add = c.alu2(OPC_ADD_F, y, nd);
      add->srcs[1]->flags |= QSC_REG_FABS;
      Cfg::op(c.b, OPC_END);
      EXPECT_TRUE(qsc_cp(c.ir, c.v, true));
      // Since |-x| equals |x|, the outer absolute value makes the inner negation pointless. The
      // add reads x directly, with the absolute flag and without the negate.
      EXPECT_EQ(add->srcs[1]->def, x);
      EXPECT_TRUE(add->srcs[1]->flags & QSC_REG_FABS);
      EXPECT_FALSE(add->srcs[1]->flags & QSC_REG_FNEG);
      EXPECT_QSC_SSA_VALID(c.ir);
   }
}

// A run that says it settled leaves nothing for the next; one that may leave
// something (a keep replaced, sources moved up, a producer on a cycle) does
// not say so, since the cleanup rounds skip the runs after a settled one.
TEST(QscCp, OnlyARunAnotherWouldNotChangeSettles)
{
   enum { chain, keep, s2en, cycle };
   for (int shape : {chain, keep, s2en, cycle}) {
      Copy c;
      qsc_reg *x = c.value();
      x->flags &= ~QSC_REG_SHARED;
      qsc_instr *mv = qsc_instr_create_at_end(c.b, OPC_MOV, 1, 1);
      mv->cat1.from_type = mv->cat1.to_type = QSC_TYPE_U32;
      qsc_reg *md = c.dst(mv, 0);
      c.src(mv, x);
      // Two moves in a row lead back to x. One run follows the whole chain, so a further run would
      // find nothing and the pass may say that it settled.
      if (shape == chain) {
         qsc_instr *mv2 = qsc_instr_create_at_end(c.b, OPC_MOV, 1, 1);
         mv2->cat1.from_type = mv2->cat1.to_type = QSC_TYPE_U32;
         qsc_reg *d2 = c.dst(mv2, 0);
         c.src(mv2, md);
         c.alu2(OPC_ADD_U, d2, x);
      } else if (shape == keep) {
         qsc_array_append(c.b, c.b->keeps, mv);
      } else if (shape == s2en) {
         // The collect holds two small immediates for texture and sampler. Once they move into the
         // instruction, source 0 is dropped and md slides into its slot, where it may not have
         // been propagated yet.
         qsc_instr *col = qsc_instr_create_at_end(c.b, OPC_META_COLLECT, 1, 2);
         qsc_reg *cd = c.dst(col, 0);
         qsc_src_create(col, 0, QSC_REG_IMMED)->uim_val = 2;
         qsc_src_create(col, 0, QSC_REG_IMMED)->uim_val = 3;
         qsc_instr *sam = qsc_instr_create_at_end(c.b, OPC_SAM, 1, 2);
         sam->flags |= QSC_INSTR_S2EN;
         c.dst(sam, 0);
         c.src(sam, cd);
         c.src(sam, md);
         qsc_array_append(c.b, c.b->keeps, sam);
      } else {
         // a phi reading a copy of itself
         qsc_instr *phi = qsc_instr_create_at(qsc_before_block(c.b), OPC_META_PHI, 1, 2);
         qsc_reg *pd = c.dst(phi, 0);
         c.src(phi, x);
         c.src(phi, md);
         // Closes the loop: the move copies the phi and the phi reads the move. Following copies
         // from here does not end at a fixed producer.
         mv->srcs[0]->def = pd;
         c.alu2(OPC_ADD_U, pd, x);
      }
      Cfg::op(c.b, OPC_END);
      bool settled = false;
      EXPECT_TRUE(qsc_cp_settling(c.ir, c.v, true, &settled)) << shape;
      EXPECT_EQ(settled, shape == chain) << shape;
      if (settled) {
         EXPECT_FALSE(qsc_cp(c.ir, c.v, true)) << shape;
      }
   }
}

TEST(QscCp, KeepsBypassTheirLastMoveAndTexturesDropSmallS2en)
{
   {
      Copy c;
      qsc_reg *x = c.value();
      x->flags &= ~QSC_REG_SHARED;
      qsc_instr *mv = qsc_instr_create_at_end(c.b, OPC_MOV, 1, 1);
      mv->cat1.from_type = mv->cat1.to_type = QSC_TYPE_U32;
      c.dst(mv, 0);
      c.src(mv, x);
      qsc_array_append(c.b, c.b->keeps, mv);
      Cfg::op(c.b, OPC_END);
      EXPECT_TRUE(qsc_cp(c.ir, c.v, true));
      // The keeps entry must name the producer itself. If it still named the move, the move would
      // stay alive as a root although nobody reads its result.
      EXPECT_EQ(c.b->keeps[0], x->instr);
   }
   // Texture index 4 fits in the instruction and 16 does not, the largest being 15. In the first
   // case both indices become fields and one of the two sources remains; in the second the collect
   // has to stay.
   for (uint32_t tex : {4u, 16u}) {
      Copy c;
      qsc_instr *col = qsc_instr_create_at_end(c.b, OPC_META_COLLECT, 1, 2);
      qsc_reg *cd = c.dst(col, 0);
      qsc_src_create(col, 0, QSC_REG_IMMED)->uim_val = tex;
      qsc_src_create(col, 0, QSC_REG_IMMED)->uim_val = 3;
      qsc_instr *sam = qsc_instr_create_at_end(c.b, OPC_SAM, 1, 2);
      sam->flags |= QSC_INSTR_S2EN;
      c.dst(sam, 0);
      c.src(sam, cd);
      qsc_src_create(sam, 0, QSC_REG_IMMED);
      qsc_array_append(c.b, c.b->keeps, sam);
      Cfg::op(c.b, OPC_END);
      qsc_cp(c.ir, c.v, true);
      EXPECT_EQ(!(sam->flags & QSC_INSTR_S2EN), tex <= 15) << tex;
      if (tex <= 15) {
         EXPECT_EQ(sam->cat5.tex, tex);
         EXPECT_EQ(sam->cat5.samp, 3u);
         EXPECT_EQ(sam->num_srcs, 1u);
      }
   }
}

TEST(QscCp, MadSwapsToTakeAConstantAndAFullFileKeepsTheMove)
{
   {
      Copy c;
      qsc_reg *x = c.value(), *y = c.value();
      qsc_reg *m = c.imm_mov(bits_of(3.25f));
      qsc_instr *mad = qsc_instr_create_at_end(c.b, OPC_MAD_F32, 1, 3);
      c.keep({c.dst(mad, 0)});
      c.src(mad, x);
      // The constant starts out in the second source. The first two are factors, so exchanging
      // them leaves the result unchanged and puts the constant in slot 0, where the pass can place
      // it.
      c.src(mad, m);
      c.src(mad, y);
      Cfg::op(c.b, OPC_END);
      qsc_cp(c.ir, c.v, true);
      EXPECT_TRUE(mad->cat3.swapped);
      EXPECT_TRUE(mad->srcs[0]->flags & QSC_REG_CONST);
      EXPECT_EQ(mad->srcs[1]->def, x);
   }
   {
      Copy c;
      // Claims that the constant file is already in use far beyond its size, so no immediate can
      // be added. The pass must then leave the source on the move and not make a constant out of
      // range.
      c.v->const_layout->regions.regions_end = 1u << 20;
      qsc_reg *x = c.value();
      qsc_reg *m = c.imm_mov(bits_of(3.25f));
      qsc_instr *add = c.alu2(OPC_ADD_F, x, m);
      Cfg::op(c.b, OPC_END);
      qsc_cp(c.ir, c.v, true);
      EXPECT_EQ(add->srcs[1]->def, m);
   }
}

TEST(QscCp, LongCopyChainsDoNotRecurse)
{
   // 20000 moves, each copying the one before, stored at the end and
   // propagated on a thread with a small stack: the store reads the first
   // value.
   Copy c;
   qsc_reg *x = c.value();
   qsc_reg *last = x;
   for (int k = 0; k < 20000; k++)
      last = c.mov(last);
   qsc_instr *store = c.keep({last});
   Cfg::op(c.b, OPC_END);
   EXPECT_TRUE(on_small_stack([&] { return qsc_cp(c.ir, c.v, true); }));
   EXPECT_EQ(store->srcs[0]->def, x);
}

} // namespace qsc_cfg_passes_test
