/* Repeat groups: the split before register allocation and the merge after
 * it, checked on the printed IR. */
#include <regex>
#include <string>

#include "qsc_test_util.h"
#include "zelphi/qsc/qsc_passes.h"

namespace qsc_rpt_test {

namespace {

struct RptFixture : QscFixture {
   /* An allocated instruction: destination register dst, sources as
    * (number, flags) pairs; an immediate source's number is its value. */
   qsc_instr *alloc(uint32_t opc, unsigned dst, std::initializer_list<std::pair<unsigned, unsigned>> srcs)
   {
      qsc_instr *i = qsc_instr_create_at_end(block, opc, 1, (unsigned)srcs.size());
      qsc_dst_create(i, dst, 0)->wrmask = 1;
      for (auto [num, flags] : srcs) {
         qsc_reg *r = qsc_src_create(i, (flags & QSC_REG_IMMED) ? 0 : num, flags);
         r->wrmask = 1;
         if (flags & QSC_REG_IMMED)
            r->uim_val = num;
      }
      return i;
   }
   static void group(std::vector<qsc_instr *> members)
   {
      for (size_t k = 0; k < members.size(); k++) {
         members[k]->rpt_prev = k ? members[k - 1] : nullptr;
         members[k]->rpt_next = k + 1 < members.size() ? members[k + 1] : nullptr;
      }
   }
   std::string text()
   {
      char *t = qsc_block_print_text(block);
      std::string s = std::regex_replace(t, std::regex("\x1b\\[[0-9;]*m"), "");
      free(t);
      return s;
   }
   /* The group lengths of the block in order (1 for a lone instruction). */
   std::vector<unsigned> groups()
   {
      std::vector<unsigned> g;
      for (qsc_instr *i : block_instrs(block))
         if (!i->rpt_prev)
            g.push_back(qsc_instr_rpt_length(i));
      return g;
   }
};

constexpr unsigned NEG = QSC_REG_FNEG, IMM = QSC_REG_IMMED;

TEST(QscRpt, Vec4AddBecomesOneRepeatedInstruction)
{
   RptFixture f;
   std::vector<qsc_instr *> m;
   for (unsigned c = 0; c < 4; c++)
      m.push_back(f.alloc(OPC_ADD_F, c, {{4 + c, 0}, {8, 0}}));
   f.group(m);
   EXPECT_FALSE(qsc_cleanup_rpt(f.ir));
   EXPECT_TRUE(qsc_merge_rpt(f.ir, f.variant));
   ASSERT_EQ(block_instrs(f.block).size(), 1u);
   const std::string t = f.text();
   /* the advancing source has (r), the repeated one not */
   EXPECT_NE(t.find("(rpt3)add.f r0.x (wrmask=0xf), (r)r1.x (wrmask=0xf), r2.x\n"), std::string::npos) << t;
   EXPECT_EQ(m[0]->dsts[0]->wrmask, 0xf);
   EXPECT_EQ(m[0]->srcs[0]->wrmask, 0xf);
   EXPECT_EQ(m[0]->srcs[1]->wrmask, 1);
   EXPECT_FALSE(qsc_instr_is_rpt(m[0]));
}

TEST(QscRpt, CleanupCutsWhatNoEncodingTakes)
{
   {
      RptFixture f; /* five members: cut after the fourth */
      std::vector<qsc_instr *> m;
      for (unsigned c = 0; c < 5; c++)
         m.push_back(f.alloc(OPC_ADD_F, c, {{8 + c, 0}, {20, 0}}));
      f.group(m);
      EXPECT_TRUE(qsc_cleanup_rpt(f.ir));
      EXPECT_EQ(f.groups(), (std::vector<unsigned>{4, 1}));
   }
   {
      RptFixture f; /* one negated member stands alone, the rest regroup */
      std::vector<qsc_instr *> m;
      for (unsigned c = 0; c < 4; c++)
         m.push_back(f.alloc(OPC_ADD_F, c, {{8 + c, c == 1 ? NEG : 0}, {20, 0}}));
      f.group(m);
      EXPECT_TRUE(qsc_cleanup_rpt(f.ir));
      EXPECT_EQ(f.groups(), (std::vector<unsigned>{1, 1, 2}));
      EXPECT_FALSE(qsc_cleanup_rpt(f.ir));
   }
   {
      RptFixture f; /* different immediates (not bary.f) and a different opcode */
      f.group({f.alloc(OPC_ADD_F, 0, {{1, IMM}}), f.alloc(OPC_ADD_F, 1, {{2, IMM}}),
               f.alloc(OPC_MUL_F, 2, {{2, IMM}})});
      EXPECT_TRUE(qsc_cleanup_rpt(f.ir));
      EXPECT_EQ(f.groups(), (std::vector<unsigned>{1, 1, 1}));
   }
}

TEST(QscRpt, BaryAdvancesItsImmediate)
{
   RptFixture f;
   std::vector<qsc_instr *> m;
   for (unsigned c = 0; c < 3; c++)
      m.push_back(f.alloc(OPC_BARY_F, 4 + c, {{5 + c, IMM}, {0, 0}}));
   f.group(m);
   EXPECT_FALSE(qsc_cleanup_rpt(f.ir));
   EXPECT_TRUE(qsc_merge_rpt(f.ir, f.variant));
   ASSERT_EQ(block_instrs(f.block).size(), 1u);
   EXPECT_EQ(m[0]->repeat, 2);
   EXPECT_TRUE(m[0]->srcs[0]->flags & QSC_REG_R);
   EXPECT_FALSE(m[0]->srcs[1]->flags & QSC_REG_R); /* the pair stays */
   EXPECT_NE(f.text().find("(rpt2)"), std::string::npos) << f.text();
}

TEST(QscRpt, MemberScheduledAwayIsLeftAndTheRestMerge)
{
   RptFixture f;
   qsc_instr *a = f.alloc(OPC_ADD_F, 0, {{8, 0}, {20, 0}});
   f.alloc(OPC_MUL_F, 40, {{30, 0}, {31, 0}});
   qsc_instr *b = f.alloc(OPC_ADD_F, 1, {{9, 0}, {20, 0}});
   qsc_instr *c = f.alloc(OPC_ADD_F, 2, {{10, 0}, {20, 0}});
   qsc_instr_add_dep(c, a);
   f.group({a, b, c});
   EXPECT_TRUE(qsc_merge_rpt(f.ir, f.variant));
   ASSERT_EQ(block_instrs(f.block).size(), 3u);
   EXPECT_EQ(a->repeat, 0);
   EXPECT_EQ(b->repeat, 1);
   EXPECT_FALSE(qsc_instr_is_rpt(a) || qsc_instr_is_rpt(b));
   ASSERT_EQ(b->deps_count, 1u); /* took over c's ordering dependency */
   EXPECT_EQ(b->deps[0], a);
}

TEST(QscRpt, RegistersThatNeitherRepeatNorAdvanceStopTheMerge)
{
   RptFixture f;
   /* the second source jumps by two registers: no encoding */
   qsc_instr *a = f.alloc(OPC_ADD_F, 0, {{8, 0}, {20, 0}});
   qsc_instr *b = f.alloc(OPC_ADD_F, 1, {{9, 0}, {22, 0}});
   f.group({a, b});
   EXPECT_FALSE(qsc_merge_rpt(f.ir, f.variant));
   EXPECT_EQ(block_instrs(f.block).size(), 2u);
   EXPECT_FALSE(qsc_instr_is_rpt(a) || qsc_instr_is_rpt(b));
}

} // namespace

} // namespace qsc_rpt_test
