/*
 * Checks the back end's IR layer piece by piece: creating and placing instructions, block edges,
 * cloning, address registers, repeat groups, the collect and split helpers, the empty preamble,
 * numbering, use sets and the recognizers. Most tests take a fresh QscFixture, which supplies a
 * variant, its IR and a first block, build a few instructions by hand and then compare links,
 * flags and counters directly. The expected numbers depend on creation order, because serials,
 * reader lists and block lists grow as instructions are made. An instruction added in the middle
 * of a test can therefore shift the values checked after it.
 */
#include "qsc_test_util.h"

#include <algorithm>
#include <cstring>

#include "util/set.h"
#include "zelphi/qsc/qsc_builders.h"

namespace qsc_ir_test {

namespace {

// Short forms for the operand lists below. C | R together describe a constant read relative to an
// address register, which is the kind of source that needs qsc_instr_set_address().
constexpr unsigned C = QSC_REG_CONST, R = QSC_REG_RELATIV;

TEST(QscIr, CreateOwnsEverythingUnderTheVariant)
{
   QscFixture f;
   EXPECT_EQ(f.ir->compiler, &f.compiler);
   EXPECT_EQ(f.ir->type, 4u);
   // The IR hangs under the variant and the block under the IR, so freeing the variant with ralloc
   // frees the whole tree.
   EXPECT_EQ(ralloc_parent(f.ir), f.variant);
   EXPECT_EQ(ralloc_parent(f.block), f.ir);
   EXPECT_EQ(f.block->ir, f.ir);
   EXPECT_TRUE(qsc_list_is_empty(&f.block->instr_list));
   // The counter is raised before it is used, so the first instruction gets serial 1 and not 0.
   EXPECT_EQ(f.ir->serial_counter, 0u);
}

TEST(QscIr, SourceSlotsLeaveRoomForArrayAndAddress)
{
   QscFixture f;
   qsc_instr *flow = qsc_instr_create_at_end(f.block, OPC_BR, 0, 2);
   qsc_instr *alu = qsc_instr_create_at_end(f.block, OPC_ADD_F, 1, 2);
   // Destinations and sources share one array of pointers, with the sources right after the
   // reserved destinations: at offset 0 for the branch, which has none, and at offset 1 for the
   // add.
   EXPECT_EQ(flow->srcs, flow->dsts + 0);
   EXPECT_EQ(alu->srcs, alu->dsts + 1);
   /* An ALU instruction takes its two declared sources plus two more. */
   for (unsigned i = 0; i < 4; i++)
      qsc_src_create(alu, i, 0);
   // Made after the four sources are filled in. If the add had reserved just its two declared
   // slots, the extra ones could have overwritten what was allocated next, so the checks cover
   // both the new instruction and the old sources.
   qsc_instr *next = qsc_instr_create_at_end(f.block, OPC_NOP, 0, 0);
   EXPECT_EQ(next->opc, (uint32_t)OPC_NOP);
   EXPECT_EQ(alu->num_srcs, 4u);
   for (unsigned i = 0; i < 4; i++)
      EXPECT_EQ(alu->srcs[i]->num, i);
   // A new register covers one component unless its mask is widened.
   EXPECT_EQ(alu->srcs[0]->wrmask, 1u);
}

TEST(QscIr, CursorsAndBuilders)
{
   QscFixture f;
   qsc_instr *a = qsc_instr_create_at_end(f.block, OPC_NOP, 0, 0);
   // The four creations place instructions at the block's end, at its start, before a given
   // instruction and after one, so the order in the list differs from the order of creation.
   qsc_instr *b = qsc_instr_create_at(qsc_before_block(f.block), OPC_JUMP, 0, 0);
   qsc_instr *c = qsc_instr_create_at(qsc_before_instr(a), OPC_BAR, 0, 0);
   qsc_instr *d = qsc_instr_create_at(qsc_after_instr(b), OPC_FENCE, 0, 0);
   EXPECT_EQ(block_instrs(f.block), (std::vector<qsc_instr *>{b, d, c, a}));
   // Serials follow creation and ignore position: a is last in the list but was made first and has
   // 1, while d stands second and has 4.
   EXPECT_EQ(a->serial, 1u);
   EXPECT_EQ(d->serial, 4u);
   EXPECT_EQ(f.ir->serial_counter, 4u);

   /* A builder after an instruction follows what it builds. */
   qsc_instr_builder bld = qsc_builder_at(qsc_after_instr(b));
   // After this the cursor points at e, so g goes behind e. A cursor that stayed on b would put g
   // in front of e and reverse what was built.
   qsc_instr *e = qsc_build_instr(&bld, OPC_NOP, 0, 0);
   qsc_instr *g = qsc_build_instr(&bld, OPC_NOP, 0, 0);
   EXPECT_EQ(bld.cursor.option, (uint32_t)QSC_CURSOR_AFTER_INSTR);
   EXPECT_EQ(bld.cursor.instr, g);
   EXPECT_EQ(block_instrs(f.block), (std::vector<qsc_instr *>{b, e, g, d, c, a}));

   /* A builder at the block's end keeps appending there. */
   qsc_instr_builder end = qsc_builder_at(qsc_after_block(f.block));
   qsc_build_instr(&end, OPC_NOP, 0, 0);
   // A cursor at the block's end is not turned into one after the last instruction. It keeps
   // meaning the end, even if something else appends to the block in between.
   EXPECT_EQ(end.cursor.option, (uint32_t)QSC_CURSOR_AFTER_BLOCK);
   qsc_instr *last = qsc_build_instr(&end, OPC_END, 0, 0);
   EXPECT_EQ(block_instrs(f.block).back(), last);
}

TEST(QscIr, Terminators)
{
   const uint32_t terminators[] = {OPC_BR, OPC_BRAO, OPC_BRAA, OPC_BANY, OPC_BALL, OPC_JUMP,
                                   OPC_GETONE, OPC_GETLAST, OPC_SHPS, OPC_SHPE, OPC_PREDT, OPC_PREDF};
   // Opcodes that look like control flow but do not count as terminators, among them kill, end and
   // demote. Code that asks for the terminator treats them as part of the block's body.
   const uint32_t others[] = {OPC_BRAC, OPC_BRAX, OPC_KILL, OPC_END, OPC_DEMOTE, OPC_PREDE, OPC_ADD_F};
   for (uint32_t opc : terminators) {
      QscFixture f;
      qsc_instr *body = qsc_instr_create_at_end(f.block, OPC_ADD_F, 0, 0);
      qsc_instr *t = qsc_instr_create_at_end(f.block, opc, 0, 0);
      // With a terminator in place, the last non-terminator is the instruction before it. In the
      // second loop there is no terminator, and the last instruction itself is the answer.
      EXPECT_EQ(qsc_block_get_terminator(f.block), t) << opc;
      EXPECT_EQ(qsc_block_get_last_non_terminator(f.block), body) << opc;
   }
   for (uint32_t opc : others) {
      QscFixture f;
      qsc_instr *i = qsc_instr_create_at_end(f.block, opc, 0, 0);
      EXPECT_EQ(qsc_block_get_terminator(f.block), nullptr) << opc;
      EXPECT_EQ(qsc_block_get_last_non_terminator(f.block), i) << opc;
   }

   QscFixture f;
   // An empty block gives null for all three queries, so callers have to check before they use the
   // result.
   EXPECT_EQ(qsc_block_get_terminator(f.block), nullptr);
   EXPECT_EQ(qsc_block_get_last_non_terminator(f.block), nullptr);
   EXPECT_EQ(qsc_block_get_first_instr(f.block), nullptr);
   qsc_instr *br = qsc_instr_create_at_end(f.block, OPC_BR, 0, 0);
   EXPECT_EQ(qsc_block_get_last_non_terminator(f.block), nullptr); /* the terminator alone */
   // Taking the terminator unlinks it and hands it back. Its list node then points to itself, so
   // it can be inserted again, but its block pointer still names the old block.
   EXPECT_EQ(qsc_block_take_terminator(f.block), br);
   EXPECT_TRUE(qsc_list_is_empty(&f.block->instr_list));
   EXPECT_EQ(br->node.next, &br->node);
   EXPECT_EQ(br->block, f.block);
   EXPECT_EQ(qsc_block_take_terminator(f.block), nullptr);
}

TEST(QscIr, LastPhi)
{
   QscFixture f;
   // Without a phi at the start the answer is null, for an empty block as well as for one that
   // opens with another instruction.
   EXPECT_EQ(qsc_block_get_last_phi(f.block), nullptr);
   qsc_instr_create_at_end(f.block, OPC_META_PHI, 1, 2);
   // The last phi of the run that opens the block. The later phi behind the add does not count,
   // because the search stops at the first instruction of another kind.
   qsc_instr *p2 = qsc_instr_create_at_end(f.block, OPC_META_PHI, 1, 2);
   qsc_instr_create_at_end(f.block, OPC_ADD_F, 1, 2);
   qsc_instr_create_at_end(f.block, OPC_META_PHI, 1, 2); /* not in the opening run */
   EXPECT_EQ(qsc_block_get_last_phi(f.block), p2);
   QscFixture g;
   qsc_instr_create_at_end(g.block, OPC_ADD_F, 1, 2);
   qsc_instr_create_at_end(g.block, OPC_META_PHI, 1, 2);
   EXPECT_EQ(qsc_block_get_last_phi(g.block), nullptr);
}

TEST(QscIr, GrowableListsAndPredecessors)
{
   QscFixture f;
   qsc_block *blocks[18];
   for (unsigned i = 0; i < 18; i++) {
      blocks[i] = qsc_block_create(f.ir);
      qsc_block_add_predecessor(f.block, blocks[i]);
      // The array starts with room for 16 and doubles when full: entries 0 to 15 leave it at 16,
      // and the 17th, at i = 16, takes it to 32.
      EXPECT_EQ(f.block->preds_sz, i < 16 ? 16u : 32u) << i;
   }
   EXPECT_EQ(ralloc_parent(f.block->preds), f.block);
   EXPECT_EQ(qsc_block_get_pred_index(f.block, blocks[5]), 5u);
   // Removal does not keep the order: with 18 entries, the one at index 17 moves into slot 5. An
   // index remembered from before a removal may then name another block.
   qsc_block_remove_predecessor(f.block, blocks[5]); /* the last takes its place */
   EXPECT_EQ(f.block->preds_count, 17u);
   EXPECT_EQ(f.block->preds[5], blocks[17]);
   // A block that is not a predecessor gives the count itself, here 17, which is one past the last
   // valid index. Removing such a block changes nothing, as the next two lines show.
   EXPECT_EQ(qsc_block_get_pred_index(f.block, blocks[5]), 17u);
   qsc_block_remove_predecessor(f.block, blocks[5]);
   EXPECT_EQ(f.block->preds_count, 17u);

   // One call records the edge at both ends, so the physical successor and predecessor lists stay
   // in step.
   qsc_block_link_physical(blocks[0], blocks[1]);
   ASSERT_EQ(blocks[0]->physical_succs_count, 1u);
   EXPECT_EQ(blocks[0]->physical_succs[0], blocks[1]);
   ASSERT_EQ(blocks[1]->physical_preds_count, 1u);
   EXPECT_EQ(blocks[1]->physical_preds[0], blocks[0]);
}

TEST(QscIr, VaryingFetchesAreRecorded)
{
   QscFixture f;
   qsc_instr *bary = f.instr(OPC_BARY_F, 0, {0, 0});
   f.instr(OPC_ADD_F, 0, {0, 0});
   qsc_instr *flat = f.instr(OPC_FLAT_B, 0, {0, 0});
   qsc_instr *ldlv = f.instr(OPC_LDLV, 0, {0, 0});
   // The list is filled as the instructions are created, in that order, and the add between them
   // leaves no gap in it.
   ASSERT_EQ(f.ir->varying_fetches_count, 3u);
   EXPECT_EQ(f.ir->varying_fetches[0], bary);
   EXPECT_EQ(f.ir->varying_fetches[1], flat);
   EXPECT_EQ(f.ir->varying_fetches[2], ldlv);
}

TEST(QscIr, CloneGoesBeforeTheBranch)
{
   QscFixture f;
   qsc_instr_builder b = qsc_builder_at(qsc_after_block(f.block));
   // An address register value for the original to read, so that cloning has an address source to
   // carry over.
   qsc_instr *a1 = qsc_create_addr1(&b, 256);
   qsc_instr *orig = f.instr(OPC_ADD_F, 0, {C, 0});
   orig->srcs[1]->flags = QSC_REG_SSA;
   orig->srcs[1]->def = a1->dsts[0];
   // Appends the address as one more source, so the add goes from two sources to three and its
   // address is srcs[2].
   qsc_instr_set_address(orig, a1);
   qsc_instr *dep = f.instr(OPC_NOP, 0, {});
   qsc_instr_add_dep(orig, dep);
   qsc_instr_add_dep(orig, dep); /* once only */
   orig->flags = QSC_INSTR_SAT;
   orig->use_counter = 7;
   qsc_instr *br = qsc_instr_create_at_end(f.block, OPC_BR, 0, 0);
   // Gives the original a use set, so the null expected on the clone further down really shows
   // that the set is not carried over.
   orig->uses = _zuna_pointer_set_create(f.ir);

   qsc_instr *c = qsc_instr_clone(orig);
   auto list = block_instrs(f.block);
   ASSERT_GE(list.size(), 2u);
   // The clone is put in front of the branch, since a block must still end with its terminator,
   // although the branch existed first and has the lower serial.
   EXPECT_EQ(list[list.size() - 2], c);
   EXPECT_EQ(list.back(), br);
   EXPECT_EQ(c->serial, br->serial + 1);
   EXPECT_EQ(c->flags, (uint32_t)QSC_INSTR_SAT);
   EXPECT_EQ(c->use_counter, 7);
   EXPECT_EQ(c->uses, nullptr);
   EXPECT_EQ(orig->deps_count, 1u);
   ASSERT_EQ(c->deps_count, 1u);
   // The dependency array is a copy with the same entries. If the two shared it, adding a
   // dependency to one would change the other.
   EXPECT_NE(c->deps, orig->deps);
   EXPECT_EQ(c->deps[0], dep);

   ASSERT_EQ(c->num_dsts, 1u);
   // The registers are copied too, and the new destination points back to the clone. Sources keep
   // reading the same definitions, so changing the clone's flags or masks leaves the original
   // alone.
   EXPECT_NE(c->dsts[0], orig->dsts[0]);
   EXPECT_EQ(c->dsts[0]->instr, c);
   ASSERT_EQ(c->num_srcs, 3u);
   EXPECT_EQ(c->srcs[1]->def, a1->dsts[0]);
   // The address pointer has to be moved to the clone's own third source. Copied as it was, it
   // would still point into the original.
   EXPECT_EQ(c->address, c->srcs[2]);
   EXPECT_NE(c->address, orig->address);
   // The clone is registered as a reader of a1 as well. Passes that walk the reader list would
   // otherwise miss it when they deal with the address value.
   ASSERT_EQ(f.ir->addr1_readers_count, 2u);
   EXPECT_EQ(f.ir->addr1_readers[1], c);
   EXPECT_EQ(f.ir->addr0_readers_count, 0u);
}

TEST(QscIr, AddressRegisterReaders)
{
   QscFixture f;
   qsc_instr_builder b = qsc_builder_at(qsc_after_block(f.block));
   qsc_instr *a0 = qsc_MOV(&b, f.value(1, QSC_TYPE_S16), QSC_TYPE_S16);
   // The register number is what makes this an address value. It is set before
   // qsc_instr_set_address(), which chooses the a0 or a1 reader list by it.
   a0->dsts[0]->num = QSC_REGID_A0;
   qsc_instr *a1 = qsc_create_addr1(&b, 512);
   EXPECT_EQ(a1->dsts[0]->num, QSC_REGID_A1);
   EXPECT_EQ(a1->cat1.from_type, (uint32_t)QSC_TYPE_U16);
   // The constant is not an operand of the address move itself. It sits in a separate immediate
   // move that feeds it, hence the step through the source's instruction.
   EXPECT_EQ(qsc_ssa_src_instr(a1->srcs[0])->srcs[0]->uim_val, 512u);

   qsc_instr *u0 = f.instr(OPC_MOV, 0, {C | R});
   qsc_instr *u1 = f.instr(OPC_MOV, 0, {C | R});
   qsc_instr_set_address(u0, a0);
   qsc_instr_set_address(u1, a1);
   qsc_instr_set_address(u1, a0); /* already has one: unchanged */
   // One declared source plus the address from the first call. The refused second call added
   // neither a source nor an entry to the a0 readers, which is why that list holds u0 alone below.
   EXPECT_EQ(u1->num_srcs, 2u);
   EXPECT_EQ(u1->address->def, a1->dsts[0]);
   EXPECT_EQ(u0->address->num, (uint16_t)QSC_REGID_A0);
   ASSERT_EQ(f.ir->addr0_readers_count, 1u);
   EXPECT_EQ(f.ir->addr0_readers[0], u0);
   ASSERT_EQ(f.ir->addr1_readers_count, 1u);
   EXPECT_EQ(f.ir->addr1_readers[0], u1);
}

TEST(QscIr, RepeatGroups)
{
   QscFixture f;
   qsc_instr *g[3];
   for (auto &i : g)
      i = f.instr(OPC_ADD_F, 0, {0, 0});
   qsc_instr *alone = f.instr(OPC_ADD_F, 0, {0, 0});
   // A group of one gets no links, so the instruction looks like one that was never grouped.
   qsc_instr_create_rpt(&alone, 1);
   EXPECT_FALSE(qsc_instr_is_rpt(alone));

   qsc_instr_rpt rpt = qsc_instr_create_rpt(g, 3);
   EXPECT_EQ(rpt.n, 3u);
   EXPECT_TRUE(qsc_instr_is_first_rpt(g[0]));
   EXPECT_FALSE(qsc_instr_is_first_rpt(g[1]));
   EXPECT_TRUE(qsc_instr_is_rpt(g[2]));
   // The links do not form a ring: the first member has no predecessor, and that is how it is
   // recognized.
   EXPECT_EQ(qsc_instr_prev_rpt(g[2]), g[1]);
   EXPECT_EQ(qsc_instr_first_rpt(g[2]), g[0]);
   // The length is counted from the instruction given to the end of the group, so the middle of
   // three reports 2. For the full length, start from qsc_instr_first_rpt().
   EXPECT_EQ(qsc_instr_rpt_length(g[0]), 3u);
   EXPECT_EQ(qsc_instr_rpt_length(g[1]), 2u);

   // Removal also closes the gap in the repeat group, so g[0] and g[2] become neighbours. In the
   // block, g[0], g[2] and the lone add remain.
   qsc_instr_remove(g[1]);
   EXPECT_EQ(g[0]->rpt_next, g[2]);
   EXPECT_EQ(g[2]->rpt_prev, g[0]);
   EXPECT_EQ(g[1]->rpt_prev, g[0]); /* its own links stay */
   EXPECT_EQ(block_instrs(f.block).size(), 3u);
   EXPECT_EQ(g[1]->node.next, &g[1]->node);
}

TEST(QscIr, MovAndImmediates)
{
   QscFixture f;
   qsc_instr_builder b = qsc_builder_at(qsc_after_block(f.block));
   qsc_instr *h = create_immed_typed_shared(&b, 0x3c00, QSC_TYPE_F16);
   EXPECT_EQ(h->dsts[0]->flags, (unsigned)(QSC_REG_SSA | QSC_REG_HALF));
   // The number stays invalid because the value is known by its definition; a real register is
   // chosen later.
   EXPECT_EQ(h->dsts[0]->num, QSC_REGID_INVALID);
   EXPECT_EQ(h->srcs[0]->flags, (unsigned)(QSC_REG_IMMED | QSC_REG_HALF));
   EXPECT_EQ(h->srcs[0]->uim_val, 0x3c00u);
   // An 8-bit type does not set the half flag, so just the 16-bit types give a half register.
   EXPECT_EQ(create_immed_typed_shared(&b, 1, QSC_TYPE_U8)->dsts[0]->flags, (unsigned)QSC_REG_SSA);

   qsc_instr *shared = f.value(5);
   shared->dsts[0]->flags |= QSC_REG_SHARED;
   qsc_instr *m = qsc_MOV(&b, shared, QSC_TYPE_U16);
   // The destination takes its size from the type of the move, but it is shared because its source
   // is. The source keeps the full size of the value it reads, so this move also narrows it.
   EXPECT_EQ(m->dsts[0]->flags, (unsigned)(QSC_REG_SSA | QSC_REG_HALF | QSC_REG_SHARED));
   EXPECT_EQ(m->srcs[0]->flags, (unsigned)(QSC_REG_SSA | QSC_REG_SHARED));
   EXPECT_EQ(m->srcs[0]->def, shared->dsts[0]);

   qsc_instr *arr = f.instr(OPC_MOV, QSC_REG_ARRAY, {0});
   arr->dsts[0]->array.id = 3;
   arr->dsts[0]->array.offset = -2;
   arr->dsts[0]->array.base = 40;
   arr->dsts[0]->wrmask = 0x3;
   qsc_instr *ma = qsc_MOV(&b, arr, QSC_TYPE_U32);
   EXPECT_EQ(ma->srcs[0]->flags, (unsigned)(QSC_REG_SSA | QSC_REG_ARRAY));
   // Reading an array element through a move copies the array's id, offset and base together with
   // the mask. The offset is signed, and -2 has to survive the copy.
   EXPECT_EQ(ma->srcs[0]->array.id, 3u);
   EXPECT_EQ(ma->srcs[0]->array.offset, -2);
   EXPECT_EQ(ma->srcs[0]->array.base, 40u);
   EXPECT_EQ(ma->srcs[0]->wrmask, 0x3u);
}

/* The one-step builders against the path they stand for: the same
 * registers, whichever of them the instruction's own pool or the arena
 * supplies, including when another instruction is made before an earlier
 * one's operands; repeat groups linked and padded as qsc_instr_create_rpt
 * leaves them. */
TEST(QscIr, BuildOneMatchesTheStepByStepPath)
{
   QscFixture f;
   qsc_instr *x = f.value(1), *y = f.value(2);
   // The two sources differ on purpose: one is half and shared, the other full, not shared and two
   // components wide. Size, sharing and mask therefore each have a case where copying them wrongly
   // would show.
   x->dsts[0]->flags |= QSC_REG_HALF | QSC_REG_SHARED;
   y->dsts[0]->wrmask = 0x3;
   qsc_instr *const srcs[] = {x, y};
   const unsigned flags[] = {QSC_REG_FNEG, 0};
   // The flags a source takes over from the value it reads. Modifiers such as the negation in
   // flags[] belong to the single use and are added on top.
   const unsigned value_flags = QSC_REG_HALF | QSC_REG_SHARED;

   qsc_instr_builder b = qsc_builder_at(qsc_after_block(f.block));
   qsc_instr *slow = qsc_build_instr(&b, OPC_ADD_F, 1, 2);
   /* an instruction made between another's creation and its operands */
   qsc_instr *between = qsc_build_instr(&b, OPC_NOP, 0, 0);
   for (unsigned i = 0; i < 2; i++)
      qsc_ssa_src(slow, srcs[i], (srcs[i]->dsts[0]->flags & value_flags) | flags[i]);
   // Half but not shared: under QSC_SHARED_ALL one source that is not shared, here y, is enough to
   // keep the destination out of the shared registers.
   qsc_ssa_dst(slow, QSC_REG_HALF);
   qsc_instr *fast = qsc_build_one(&b, OPC_ADD_F, 1, 2, srcs, flags, QSC_SHARED_ALL);
   qsc_instr *always = qsc_build_one(&b, OPC_MUL_F, 1, 2, srcs, nullptr, QSC_SHARED_ALWAYS);
   /* operands past the ones reserved come from the arena */
   qsc_src_create(fast, 7, QSC_REG_IMMED);

   // The two values, the slow add, the nop, and the two instructions made by the one-step builder.
   EXPECT_EQ(block_instrs(f.block).size(), 6u);
   EXPECT_EQ(between->num_srcs + between->num_dsts, 0u);
   ASSERT_EQ(fast->num_srcs, 3u);
   ASSERT_EQ(fast->num_dsts, 1u);
   // The nop took the serial between them, hence a difference of 2.
   EXPECT_EQ(fast->serial, slow->serial + 2);
   // Compares the registers field by field and leaves out the instr pointer, which must differ
   // because each register names its own instruction. That pointer is checked separately below.
   auto same = [](const qsc_reg *a, const qsc_reg *b) {
      return a->flags == b->flags && a->subname == b->subname && a->wrmask == b->wrmask && a->size == b->size &&
             a->num == b->num && a->uim_val == b->uim_val && a->def == b->def && a->tied == b->tied &&
             a->merge_set == b->merge_set && a->merge_set_offset == b->merge_set_offset &&
             a->interval_start == b->interval_start && a->interval_end == b->interval_end && a->name == b->name;
   };
   for (unsigned i = 0; i < 2; i++) {
      EXPECT_TRUE(same(slow->srcs[i], fast->srcs[i])) << i;
      EXPECT_EQ(fast->srcs[i]->def, srcs[i]->dsts[0]);
   }
   EXPECT_EQ(fast->srcs[0]->flags, (unsigned)(QSC_REG_SSA | QSC_REG_HALF | QSC_REG_SHARED | QSC_REG_FNEG));
   EXPECT_EQ(fast->srcs[1]->wrmask, 0x3u);
   EXPECT_TRUE(same(slow->dsts[0], fast->dsts[0]));
   EXPECT_EQ(fast->dsts[0]->instr, fast);
   EXPECT_EQ(slow->dsts[0]->instr, slow);
   // QSC_SHARED_ALWAYS makes the destination shared although y is not; the half size still comes
   // from x, the first source.
   EXPECT_EQ(always->dsts[0]->flags, (unsigned)(QSC_REG_SSA | QSC_REG_SHARED | QSC_REG_HALF));
   EXPECT_EQ(always->srcs[1]->flags, (unsigned)QSC_REG_SSA);
   EXPECT_EQ(fast->srcs[2]->num, 7u);
   EXPECT_EQ(fast->srcs[2]->def, nullptr);
   /* every register is its own */
   std::vector<const qsc_reg *> regs = {slow->srcs[0], slow->srcs[1], slow->dsts[0],   fast->srcs[0],
                                        fast->srcs[1], fast->srcs[2], fast->dsts[0],   always->srcs[0],
                                        always->srcs[1], always->dsts[0]};
   // After sorting, equal pointers stand next to each other, so adjacent_find reaching the end
   // proves that no two operands use the same register object.
   std::sort(regs.begin(), regs.end());
   EXPECT_EQ(std::adjacent_find(regs.begin(), regs.end()), regs.end());

   /* a wide instruction's registers are its own block, not the pool */
   qsc_instr *const five[] = {x, y, x, y, x};
   qsc_instr *wide = qsc_build_one(&b, OPC_STG, 0, 5, five, nullptr, QSC_SHARED_NEVER);
   qsc_instr *narrow = qsc_build_one(&b, OPC_ADD_F, 1, 2, srcs, nullptr, QSC_SHARED_NEVER);
   ASSERT_EQ(wide->num_srcs, 5u);
   EXPECT_EQ(wide->num_dsts, 0u);
   for (unsigned i = 0; i < 5; i++) {
      EXPECT_EQ(wide->srcs[i]->def, five[i]->dsts[0]) << i;
      EXPECT_EQ(wide->srcs[i]->flags, (unsigned)QSC_REG_SSA | (five[i]->dsts[0]->flags & value_flags)) << i;
      regs.push_back(wide->srcs[i]);
   }
   // Adds the registers of the narrow instruction built after the wide one, so the second check
   // also covers whether going back to small instructions hands out a register twice.
   regs.insert(regs.end(), {narrow->srcs[0], narrow->srcs[1], narrow->dsts[0]});
   std::sort(regs.begin(), regs.end());
   EXPECT_EQ(std::adjacent_find(regs.begin(), regs.end()), regs.end());

   // Goes through the group sizes from 1 to 4. Both sources are x, which is shared, so under
   // QSC_SHARED_ALL these sums are shared, unlike the single add above.
   for (unsigned n = 1; n <= 4; n++) {
      qsc_instr_rpt groups[2] = {};
      for (qsc_instr_rpt &g : groups) {
         g.n = n;
         for (unsigned i = 0; i < n; i++)
            g.instrs[i] = x;
      }
      qsc_instr_rpt sum = qsc_build_rpt(&b, OPC_ADD_F, n, 2, groups, flags, QSC_SHARED_ALL);
      ASSERT_EQ(sum.n, n);
      for (unsigned i = 0; i < 4; i++) {
         if (i >= n) {
            EXPECT_EQ(sum.instrs[i], nullptr);
            continue;
         }
         // The links run from first to last with null at both ends; for n = 1 both are null, which
         // agrees with the ungrouped case in RepeatGroups. Slots past n must be null, so a reader
         // can tell where a short group stops.
         EXPECT_EQ(sum.instrs[i]->rpt_prev, i ? sum.instrs[i - 1] : nullptr) << n << i;
         EXPECT_EQ(sum.instrs[i]->rpt_next, i + 1 < n ? sum.instrs[i + 1] : nullptr) << n << i;
         EXPECT_EQ(sum.instrs[i]->dsts[0]->flags, (unsigned)(QSC_REG_SSA | QSC_REG_SHARED | QSC_REG_HALF));
      }
   }
}

TEST(QscIr, CollectFlattens)
{
   QscFixture f;
   qsc_instr_builder b = qsc_builder_at(qsc_after_block(f.block));
   qsc_instr *x = f.value(1), *y = f.value(2), *z = f.value(3);
   // Nothing to collect gives null, and a single value comes back as it is, so a caller cannot
   // count on getting a collect instruction.
   EXPECT_EQ(qsc_create_collect(&b, nullptr, 0), nullptr);
   EXPECT_EQ(qsc_create_collect(&b, &x, 1), x);

   qsc_instr *xy_in[] = {x, y};
   qsc_instr *xy = qsc_create_collect(&b, xy_in, 2);
   qsc_instr *outer_in[] = {xy, z};
   qsc_instr *xyz = qsc_create_collect(&b, outer_in, 2);
   // The inner collect is replaced by its own sources, which gives three scalars instead of a pair
   // and a scalar. The mask has one bit per source: three sources give 0x7.
   ASSERT_EQ(xyz->num_srcs, 3u);
   EXPECT_EQ(qsc_ssa_src_instr(xyz->srcs[0]), x);
   EXPECT_EQ(qsc_ssa_src_instr(xyz->srcs[1]), y);
   EXPECT_EQ(qsc_ssa_src_instr(xyz->srcs[2]), z);
   EXPECT_EQ(xyz->dsts[0]->wrmask, 0x7u);
   EXPECT_EQ(xyz->dsts[0]->instr, xyz);

   /* A hole becomes an undefined source; half values give a half vector. */
   qsc_instr *hx = f.value(1, QSC_TYPE_U16);
   qsc_instr *hole_in[] = {nullptr, hx};
   qsc_instr *hv = qsc_create_collect(&b, hole_in, 2);
   EXPECT_EQ(hv->dsts[0]->flags, (unsigned)(QSC_REG_SSA | QSC_REG_HALF));
   // The empty slot keeps its place, so hx remains component 1. It has no definition, but its
   // flags match the destination, which keeps the sources of the vector the same size.
   EXPECT_EQ(hv->srcs[0]->def, nullptr);
   EXPECT_EQ(hv->srcs[0]->flags, hv->dsts[0]->flags);
   EXPECT_EQ(hv->srcs[1]->flags, (unsigned)(QSC_REG_SSA | QSC_REG_HALF));

   /* An array element is copied out before the collect reads it. */
   qsc_instr *arr = f.instr(OPC_MOV, QSC_REG_ARRAY, {0});
   qsc_instr *arr_in[] = {x, arr};
   qsc_instr *c = qsc_create_collect(&b, arr_in, 2);
   qsc_instr *copy = qsc_ssa_src_instr(c->srcs[1]);
   ASSERT_NE(copy, arr);
   EXPECT_EQ(copy->opc, (uint32_t)OPC_MOV);
   EXPECT_EQ(copy->cat1.to_type, (uint32_t)QSC_TYPE_U32);
   EXPECT_EQ(qsc_ssa_src_instr(copy->srcs[0]), arr);
   auto list = block_instrs(f.block);
   // The copy must stand before the collect in the block, or the collect would read a value that
   // is not defined yet.
   EXPECT_LT(std::find(list.begin(), list.end(), copy), std::find(list.begin(), list.end(), c));
}

TEST(QscIr, SplitDest)
{
   QscFixture f;
   qsc_instr_builder b = qsc_builder_at(qsc_after_block(f.block));
   qsc_instr *vec = f.instr(OPC_SAM, 0, {0});
   // Components 0 and 2 are written, with a gap at 1, to show how the results are packed.
   vec->dsts[0]->wrmask = 0b0101;
   size_t before = block_instrs(f.block).size();
   qsc_instr *out[4] = {};
   qsc_split_dest(&b, out, vec, 0, 4);
   EXPECT_EQ(block_instrs(f.block).size(), before + 4); /* four splits built */
   ASSERT_NE(out[0], nullptr);
   ASSERT_NE(out[1], nullptr);
   EXPECT_EQ(out[2], nullptr);
   // The results are packed without gaps: out[1] holds component 2, not component 1. The index
   // into out is therefore not the component number; split.off is.
   EXPECT_EQ(out[0]->split.off, 0);
   EXPECT_EQ(out[1]->split.off, 2);
   EXPECT_EQ(out[1]->opc, (uint32_t)OPC_META_SPLIT);
   EXPECT_EQ(out[1]->srcs[0]->def, vec->dsts[0]);
   EXPECT_EQ(out[1]->srcs[0]->wrmask, 0b0101u);

   /* A scalar stands for itself, except an input. */
   qsc_instr *s = f.value(7);
   qsc_split_dest(&b, out, s, 0, 1);
   // No split is built for a value with one component. The caller gets the instruction it passed
   // in, so changing the result would change the original.
   EXPECT_EQ(out[0], s);
   qsc_instr *in = f.instr(OPC_META_INPUT, 0, {});
   qsc_split_dest(&b, out, in, 0, 1);
   EXPECT_EQ(out[0]->opc, (uint32_t)OPC_META_SPLIT);

   /* A collect is split by reading its sources. */
   qsc_instr *xs[] = {f.value(1), f.value(2), f.value(3)};
   qsc_instr *coll = qsc_create_collect(&b, xs, 3);
   before = block_instrs(f.block).size();
   // Base 1 and count 2 pick the second and third source of the collect. The instruction count
   // below confirms that nothing new was built.
   qsc_split_dest(&b, out, coll, 1, 2);
   EXPECT_EQ(out[0], xs[1]);
   EXPECT_EQ(out[1], xs[2]);
   EXPECT_EQ(block_instrs(f.block).size(), before);

   vec->dsts[0]->wrmask = 0xf;
   qsc_instr *wide = qsc_split_off_scalar(&b, vec, 64);
   // A 64-bit scalar takes up two 32-bit components, so it comes back as a collect of two splits,
   // while 32 bits need a single split.
   EXPECT_EQ(wide->opc, (uint32_t)OPC_META_COLLECT);
   EXPECT_EQ(wide->num_srcs, 2u);
   qsc_instr *x = qsc_split_off_scalar(&b, vec, 32);
   EXPECT_EQ(x->opc, (uint32_t)OPC_META_SPLIT);
   EXPECT_EQ(x->split.off, 0);
   EXPECT_EQ(qsc_split_off_scalar(&b, s, 32), s);
}

TEST(QscIr, StoreConst)
{
   // An immediate offset reaches up to 255, and what lies above it goes through a1. For 300 that
   // is a1 = 300 & ~0xff = 256 and offset 300 - 256 = 44. The pair 255 and 256 stands on both
   // sides of the limit.
   struct Case {
      unsigned dst;
      bool a1;
      uint32_t offset;
   } cases[] = {{300, true, 44}, {255, false, 255}, {256, true, 0}, {20, false, 20}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.dst);
      QscFixture f;
      qsc_instr *vec = f.instr(OPC_MOV, 0, {0});
      vec->dsts[0]->wrmask = 0b0111;
      qsc_instr_builder b = qsc_builder_at(qsc_after_block(f.block));
      qsc_instr *stc = qsc_store_const(f.variant, &b, vec, c.dst);
      EXPECT_EQ(stc->opc, (uint32_t)OPC_STC);
      EXPECT_EQ(stc->num_dsts, 0u);
      // The instruction also records the full destination, such as 300, not just the part left in
      // the offset source.
      EXPECT_EQ(stc->cat6.dst_offset, (int)c.dst);
      EXPECT_EQ(stc->cat6.type, (uint32_t)QSC_TYPE_U32);
      // The number of components to store, taken from the value's mask: 0b0111 has three bits.
      EXPECT_EQ(stc->cat6.immed, 3);
      EXPECT_EQ(stc->ordered_kinds, (uint32_t)QSC_BARRIER_CONST_W);
      qsc_instr *imm = qsc_ssa_src_instr(stc->srcs[0]);
      ASSERT_NE(imm, nullptr);
      EXPECT_EQ(imm->srcs[0]->uim_val, c.offset);
      EXPECT_EQ(imm->cat1.to_type, (uint32_t)QSC_TYPE_U32);
      EXPECT_EQ(stc->srcs[1]->def, vec->dsts[0]);
      EXPECT_EQ(stc->srcs[1]->wrmask, 0b0111u);
      // The store has no destination, so no other instruction can keep it alive by using it. The
      // block's keeps list does that instead.
      ASSERT_EQ(f.block->keeps_count, 1u);
      EXPECT_EQ(f.block->keeps[0], stc);
      // The flag and the address source go together: both are present when a1 is needed and both
      // are missing when it is not.
      EXPECT_EQ(!!(stc->flags & QSC_INSTR_A1EN), c.a1);
      if (c.a1) {
         ASSERT_NE(stc->address, nullptr);
         qsc_instr *mova1 = stc->address->def->instr;
         EXPECT_EQ(mova1->dsts[0]->num, QSC_REGID_A1);
         EXPECT_EQ(qsc_ssa_src_instr(mova1->srcs[0])->srcs[0]->uim_val, c.dst & ~0xffu);
         ASSERT_EQ(f.ir->addr1_readers_count, 1u);
         EXPECT_EQ(f.ir->addr1_readers[0], stc);
      } else {
         EXPECT_EQ(stc->address, nullptr);
         EXPECT_EQ(stc->num_srcs, 2u);
      }
   }
}

TEST(QscIr, SetLastArrayTies)
{
   QscFixture f;
   qsc_instr *prev = f.instr(OPC_MOV, QSC_REG_ARRAY, {0});
   qsc_instr *w = f.instr(OPC_MOV, QSC_REG_ARRAY, {0});
   qsc_reg *dst = w->dsts[0];
   dst->array.id = 2;
   dst->array.offset = 1;
   dst->size = 4;
   qsc_reg *src = qsc_reg_set_last_array(w, dst, prev->dsts[0]);
   // The earlier array value is appended as an extra source after the declared one. A write to one
   // element leaves the others as they were, so the instruction also depends on the array's
   // previous state.
   EXPECT_EQ(w->num_srcs, 2u);
   EXPECT_EQ(w->srcs[1], src);
   EXPECT_EQ(src->def, prev->dsts[0]);
   EXPECT_EQ(src->flags, dst->flags);
   EXPECT_EQ(src->array.id, 2u);
   EXPECT_EQ(src->size, 4u);
   // The tie is recorded on both registers, so each leads to the other; a change that replaces one
   // of them has to update both.
   EXPECT_EQ(src->tied, dst);
   EXPECT_EQ(dst->tied, src);

   qsc_array *a = (qsc_array *)rzalloc_size(f.ir, sizeof(qsc_array));
   a->id = 2;
   a->length = 4;
   qsc_list_add_tail(&a->node, &f.ir->arrays);
   // The lookup goes by id and not by place in the list, and an unknown id gives null.
   EXPECT_EQ(qsc_lookup_array(f.ir, 2), a);
   EXPECT_EQ(qsc_lookup_array(f.ir, 1), nullptr);
}

TEST(QscIr, EmptyPreamble)
{
   QscFixture f;
   EXPECT_EQ(qsc_find_shpe(f.ir), nullptr);
   qsc_block *m = f.block;
   // The body comes first and the inputs and the prefetch after it, so the check of the moved
   // instructions shows that they are picked out by kind and not by position.
   qsc_instr *body = f.instr(OPC_ADD_F, 0, {0, 0});
   qsc_instr *in0 = f.instr(OPC_META_INPUT, 0, {});
   qsc_instr *pf = f.instr(OPC_META_TEX_PREFETCH, 0, {});
   qsc_instr *in1 = f.instr(OPC_META_INPUT, 0, {});

   qsc_instr *shpe = qsc_create_empty_preamble(f.ir);
   std::vector<qsc_block *> order;
   qsc_foreach_block (b, &f.ir->blocks)
      order.push_back(b);
   // Four new blocks go in front of the old first block, which stays last and keeps the body.
   ASSERT_EQ(order.size(), 5u);
   qsc_block *a = order[0], *b = order[1], *c = order[2], *d = order[3];
   EXPECT_EQ(order[4], m);
   EXPECT_EQ(shpe->block, c);
   EXPECT_EQ(shpe->opc, (uint32_t)OPC_SHPE);
   EXPECT_EQ(qsc_block_get_terminator(a)->opc, (uint32_t)OPC_SHPS);
   EXPECT_EQ(qsc_block_get_terminator(b)->opc, (uint32_t)OPC_GETONE);
   EXPECT_EQ(qsc_block_get_terminator(d)->opc, (uint32_t)OPC_JUMP);
   // The way through the preamble: shps leads to the getone block or round the preamble through d,
   // getone leads to the block ending in shpe or straight to the main block, and both c and d go
   // on to the main block.
   EXPECT_EQ(a->succs[0], b);
   EXPECT_EQ(a->succs[1], d);
   EXPECT_EQ(b->succs[0], c);
   EXPECT_EQ(b->succs[1], m);
   EXPECT_TRUE(b->divergent_branch);
   EXPECT_EQ(c->succs[0], m);
   EXPECT_EQ(d->succs[0], m);
   EXPECT_TRUE(m->reconverges);
   // The main block is entered from three sides: past getone, from the end of the preamble, and
   // from the block that skips it. The order of the predecessors is checked too, since it is the
   // order phi sources would have to follow.
   ASSERT_EQ(m->preds_count, 3u);
   EXPECT_EQ(m->preds[0], b);
   EXPECT_EQ(m->preds[1], c);
   EXPECT_EQ(m->preds[2], d);
   ASSERT_EQ(a->physical_succs_count, 2u);
   EXPECT_EQ(a->physical_succs[1], d);
   EXPECT_EQ(m->physical_preds_count, 3u);

   /* Inputs and prefetches move, in order, in front of shps. */
   auto pre = block_instrs(a);
   ASSERT_EQ(pre.size(), 4u);
   EXPECT_EQ(pre[0], in0);
   EXPECT_EQ(pre[1], pf);
   EXPECT_EQ(pre[2], in1);
   EXPECT_EQ(in1->block, a);
   // The moved instructions are gone from the main block and not merely copied, and the body stays
   // where it was.
   EXPECT_EQ(block_instrs(m), (std::vector<qsc_instr *>{body}));

   EXPECT_EQ(qsc_find_shpe(f.ir), shpe);
}

TEST(QscIr, FindEnd)
{
   QscFixture f;
   EXPECT_EQ(qsc_find_end(f.ir), nullptr);
   qsc_instr_create_at_end(f.block, OPC_END, 0, 0);
   qsc_block *b2 = f.add_block();
   qsc_instr *chmask = qsc_instr_create_at_end(b2, OPC_CHMASK, 0, 0);
   qsc_instr_create_at_end(b2, OPC_NOP, 0, 0);
   // The result comes from the later block although the first one holds an end, and the nop behind
   // the chmask does not hide it. The search thus looks beyond the last instruction of the last
   // block.
   EXPECT_EQ(qsc_find_end(f.ir), chmask);
}

TEST(QscIr, Numbering)
{
   QscFixture f;
   qsc_block *b2 = f.add_block();
   qsc_instr *i[4] = {qsc_instr_create_at_end(f.block, OPC_NOP, 0, 0),
                      qsc_instr_create_at_end(f.block, OPC_NOP, 0, 0),
                      qsc_instr_create_at_end(b2, OPC_NOP, 0, 0),
                      qsc_instr_create_at_end(b2, OPC_JUMP, 0, 0)};

   // For register allocation a block's start and end take a number as well. Counting from 1, the
   // first block has 1 to 4 and the second 5 to 8, which makes 9 the next free number.
   EXPECT_EQ(qsc_count_instructions_ra(f.ir), 9u);
   EXPECT_EQ(i[0]->ip, 2u);
   EXPECT_EQ(i[1]->ip, 3u);
   EXPECT_EQ(i[2]->ip, 6u);
   EXPECT_EQ(i[3]->ip, 7u);
   EXPECT_EQ(f.block->ip_begin, 1u);
   EXPECT_EQ(f.block->ip_end, 4u);
   EXPECT_EQ(b2->ip_begin, 5u);
   EXPECT_EQ(b2->ip_end, 8u);

   // The plain count gives numbers to instructions alone: 1 to 4, with 5 as the next. A block
   // begins at its first instruction's number and ends one past its last, so the second block
   // spans 3 to 5.
   EXPECT_EQ(qsc_count_instructions(f.ir), 5u);
   EXPECT_EQ(i[3]->ip, 4u);
   EXPECT_EQ(b2->ip_begin, 3u);
   EXPECT_EQ(b2->ip_end, 5u);

   // A marker value that numbering would not produce. It is still there afterwards, so the
   // scheduler's count leaves a terminator's number alone and does not just omit it from the
   // total.
   i[3]->ip = 99;
   EXPECT_EQ(qsc_count_instructions_sched(f.ir), 4u); /* the jump is not counted */
   EXPECT_EQ(i[3]->ip, 99u);
   EXPECT_EQ(b2->ip_end, 4u);

   QscFixture e; /* an empty block takes two numbers */
   qsc_block *e2 = e.add_block();
   // The empty block takes 1 and 2, the second block starts at 3, its nop has 4 and its end 5,
   // which leaves 6 as the result.
   qsc_instr *only = qsc_instr_create_at_end(e2, OPC_NOP, 0, 0);
   EXPECT_EQ(qsc_count_instructions_ra(e.ir), 6u);
   EXPECT_EQ(e.block->ip_begin, 1u);
   EXPECT_EQ(e.block->ip_end, 2u);
   EXPECT_EQ(e2->ip_begin, 3u);
   EXPECT_EQ(only->ip, 4u);
}

// A filter for qsc_find_ssa_uses_for(), which asks it about each use with the index of the source;
// uses it turns down are not recorded.
bool only_src0(qsc_instr *, unsigned n) { return n == 0; }

TEST(QscIr, Uses)
{
   QscFixture f;
   qsc_instr *x = f.value(1), *y = f.value(2);
   qsc_instr *add = f.instr(OPC_ADD_U, 0, {QSC_REG_SSA, QSC_REG_SSA});
   add->srcs[0]->def = x->dsts[0];
   add->srcs[1]->def = y->dsts[0];
   qsc_instr *after = f.instr(OPC_NOP, 0, {0}); /* one plain source */
   qsc_instr_add_dep(after, add);

   void *ctx = ralloc_context(nullptr);
   // The last argument decides whether a pure ordering dependency counts as a use. Here it does
   // not, so the add has no users although the nop depends on it.
   qsc_find_ssa_uses(f.ir, ctx, false);
   ASSERT_NE(x->uses, nullptr);
   EXPECT_NE(_zuna_set_search(x->uses, add), nullptr);
   EXPECT_EQ(add->uses, nullptr);
   qsc_find_ssa_uses(f.ir, ctx, true);
   ASSERT_NE(add->uses, nullptr);
   EXPECT_NE(_zuna_set_search(add->uses, after), nullptr);

   // Computes the sets afresh: the one the previous call gave the add is gone. y is read as source
   // 1 of the add, so the filter turns it down, while x at index 0 passes.
   qsc_find_ssa_uses_for(f.ir, ctx, only_src0);
   EXPECT_NE(x->uses, nullptr);
   EXPECT_EQ(y->uses, nullptr);
   EXPECT_EQ(add->uses, nullptr); /* the dependency counts as index 1 */
   ralloc_free(ctx);
}

TEST(QscIr, PrecisionSwitching)
{
   QscFixture f;
   // Some opcodes have a separate half form, so changing the destination must change the opcode
   // together with the flag, and changing back must restore both.
   qsc_instr *rsq = f.instr(OPC_RSQ, 0, {0});
   qsc_set_dst_type(rsq, true);
   EXPECT_EQ(rsq->opc, (uint32_t)OPC_HRSQ);
   EXPECT_TRUE(rsq->dsts[0]->flags & QSC_REG_HALF);
   qsc_set_dst_type(rsq, false);
   EXPECT_EQ(rsq->opc, (uint32_t)OPC_RSQ);
   EXPECT_FALSE(rsq->dsts[0]->flags & QSC_REG_HALF);

   qsc_instr *sam = f.instr(OPC_SAM, 0, {0});
   sam->cat5.type = QSC_TYPE_S32;
   qsc_set_dst_type(sam, true);
   EXPECT_EQ(sam->cat5.type, (uint32_t)QSC_TYPE_S16);
   // A type without a counterpart of the other size gives ~0u instead of being left unchanged.
   sam->cat5.type = 9;
   qsc_set_dst_type(sam, false);
   EXPECT_EQ(sam->cat5.type, ~0u);

   qsc_instr *cov = f.instr(OPC_MOV, 0, {0});
   cov->cat1.from_type = QSC_TYPE_U8;
   cov->cat1.to_type = QSC_TYPE_U8_32;
   qsc_set_dst_type(cov, true);
   // U8_32 is the 32-bit destination type, and making the destination half turns it into U16. The
   // 8-bit source type below is untouched by the half flag, since it has no half and full pair to
   // choose between.
   EXPECT_EQ(cov->cat1.to_type, (uint32_t)QSC_TYPE_U16);
   cov->srcs[0]->flags |= QSC_REG_HALF;
   qsc_fixup_src_type(cov);
   EXPECT_EQ(cov->cat1.from_type, (uint32_t)QSC_TYPE_U8);

   // Three-source opcodes carry the size of their sources in the opcode. Just the first source is
   // marked half here, so that one is enough to decide the form, and clearing it brings the full
   // form back.
   qsc_instr *mad = f.instr(OPC_MAD_F32, 0, {QSC_REG_HALF, 0, 0});
   qsc_fixup_src_type(mad);
   EXPECT_EQ(mad->opc, (uint32_t)OPC_MAD_F16);
   mad->srcs[0]->flags = 0;
   qsc_fixup_src_type(mad);
   EXPECT_EQ(mad->opc, (uint32_t)OPC_MAD_F32);
   qsc_instr *sad = f.instr(OPC_SAD_S32, 0, {QSC_REG_HALF, 0, 0});
   qsc_fixup_src_type(sad);
   EXPECT_EQ(sad->opc, (uint32_t)OPC_SAD_S16);

   qsc_instr *add = f.instr(OPC_ADD_F, 0, {0, 0});
   qsc_set_dst_type(add, true);
   // An opcode without separate forms stays as it is, and the register flag alone gives the size.
   EXPECT_EQ(add->opc, (uint32_t)OPC_ADD_F);
   EXPECT_TRUE(add->dsts[0]->flags & QSC_REG_HALF);
}

TEST(QscIr, Recognizers)
{
   QscFixture f;
   qsc_instr *x = f.value(3);
   qsc_instr *neg = f.instr(OPC_ABSNEG_S, 0, {QSC_REG_SSA | QSC_REG_SNEG});
   neg->srcs[0]->def = x->dsts[0];
   // -x is zero exactly when x is, so a comparison with zero can read x directly and skip the
   // negation.
   EXPECT_EQ(qsc_get_cond_for_nonzero_compare(neg), x);
   neg->srcs[0]->flags |= QSC_REG_SABS;
   // With an absolute value added, or with saturation as further down, the instruction itself
   // comes back and is not looked through.
   EXPECT_EQ(qsc_get_cond_for_nonzero_compare(neg), neg);
   neg->srcs[0]->flags &= ~QSC_REG_SABS;
   neg->flags = QSC_INSTR_SAT;
   EXPECT_EQ(qsc_get_cond_for_nonzero_compare(neg), neg);

   // expect is 0 for no sub-register move, 1 for the low half and 2 for the high half. Shifting
   // right by 16 into a half destination leaves the upper 16 bits, so 0x12345678 gives 0x1234. The
   // rows that expect 0 each break one condition of a row that passes.
   struct Case {
      const char *what;
      uint32_t opc, from, to;
      unsigned dst, src0, src1;
      uint32_t imm;
      unsigned expect;
   } cases[] = {
      {"low half", OPC_MOV, QSC_TYPE_U32, QSC_TYPE_U16, QSC_REG_HALF, QSC_REG_SSA, 0, 0, 1},
      {"f32 to f16 is a conversion", OPC_MOV, QSC_TYPE_F32, QSC_TYPE_F16, QSC_REG_HALF, QSC_REG_SSA, 0, 0, 0},
      {"const source", OPC_MOV, QSC_TYPE_U32, QSC_TYPE_U16, QSC_REG_HALF, QSC_REG_CONST, 0, 0, 0},
      {"shared mismatch", OPC_MOV, QSC_TYPE_U32, QSC_TYPE_U16, QSC_REG_HALF, QSC_REG_SHARED, 0, 0, 0},
      {"high half", OPC_SHR_B, 0, 0, QSC_REG_HALF, QSC_REG_SSA, QSC_REG_IMMED, 16, 2},
      {"high half, signed", OPC_ASHR_B, 0, 0, QSC_REG_HALF, QSC_REG_SSA, QSC_REG_IMMED, 16, 2},
      {"shift by 8", OPC_SHR_B, 0, 0, QSC_REG_HALF, QSC_REG_SSA, QSC_REG_IMMED, 8, 0},
      {"full destination", OPC_SHR_B, 0, 0, 0, QSC_REG_SSA, QSC_REG_IMMED, 16, 0},
      {"negated source", OPC_SHR_B, 0, 0, QSC_REG_HALF, QSC_REG_BNOT, QSC_REG_IMMED, 16, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      qsc_instr *i = f.instr(c.opc, c.dst, {c.src0, c.src1});
      i->cat1.from_type = c.from;
      i->cat1.to_type = c.to;
      i->srcs[1]->uim_val = c.imm;
      // The instruction is built with two sources for all rows, and a move has one, so the count
      // is cut back before the check.
      if (c.opc == OPC_MOV)
         i->num_srcs = 1;
      EXPECT_EQ(qsc_is_subreg_move(i), c.expect);
   }
}

} // namespace

} // namespace qsc_ir_test
