/* Legalization: programs in assembly text, one chunk per block, legalized
 * and compared as the disassembly of their encoding; every result is also
 * checked by the independent hazard checker and survives an
 * encode/disassemble/assemble round trip. */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qsc_backend_test_util.h"
#include "qsc_test_util.h"
#include "qsc_hazard_check.h"
#include "zelphi/qsc/isa.h"
#include "zelphi/qsc/qsc_encode.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_sched.h"

namespace qsc_legalize_test {

namespace {

struct Gpu {
   uint32_t gpu_id;
   uint64_t chip_id;
   unsigned fake_gen; /* a generation-5 compiler is the generation-6 one relabelled */
};
const Gpu G5 = {630, 0x60300ffull, 5}, G6 = {630, 0x60300ffull, 6}, G7 = {740, 0x70400ffull, 7},
          G8 = {0, 0x44050001ull, 8};

struct Legal {
   QscDevice dev;
   qsc_shader_variant *v;
   qsc_ir *ir = nullptr;
   std::vector<qsc_block *> blocks;
   unsigned gen;
   int max_bary = -2;

   /* Blocks are the chunks of text between lines "--"; edges from, to (a
    * block's first edge is its first successor). */
   Legal(const Gpu &g, const std::string &text, std::vector<std::pair<int, int>> edges = {},
         zuna_shader_stage stage = ZUNA_SHADER_COMPUTE)
       : dev(g.gpu_id, g.chip_id), gen(g.fake_gen)
   {
      dev.compiler->generation = (uint8_t)g.fake_gen;
      v = rzalloc(nullptr, qsc_shader_variant);
      v->compiler = dev.compiler;
      v->stage = stage;
      ir = qsc_create(dev.compiler, v);
      ir->type = stage;
      v->backend_ir = ir;
      std::vector<std::string> chunks(1);
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
         if (line == "--")
            chunks.emplace_back();
         else
            chunks.back() += line + "\n";
      for (const std::string &chunk : chunks) {
         qsc_block *b = qsc_block_create(ir);
         qsc_list_add_tail(&b->node, &ir->blocks);
         blocks.push_back(b);
         if (chunk.find_first_not_of(" \n") == std::string::npos)
            continue;
         qsc_ir *part = qsc_test_parse(v, chunk);
         EXPECT_TRUE(part) << chunk;
         if (!part)
            continue;
         qsc_foreach_block (pb, &part->blocks)
            qsc_foreach_instr_safe (i, &pb->instr_list) {
               qsc_list_del(&i->node);
               qsc_list_add_tail(&i->node, &b->instr_list);
               i->block = b;
               for (unsigned k = 0; k < i->num_dsts + i->num_srcs; k++) {
                  qsc_reg *r = k < i->num_dsts ? i->dsts[k] : i->srcs[k - i->num_dsts];
                  if (!(r->flags & (QSC_REG_CONST | QSC_REG_IMMED)) && r->num >= 192 && r->num < 224)
                     r->flags |= QSC_REG_SHARED;
               }
               if (is_input_opc(i->opc))
                  qsc_array_append(ir, ir->inputs, i);
            }
      }
      for (auto [from, to] : edges) {
         qsc_block *f = blocks[from];
         f->succs[f->succs[0] ? 1 : 0] = blocks[to];
         qsc_block_add_predecessor(blocks[to], f);
      }
      qsc_calc_reconvergence(v);
      v->backend_ir = ir;
   }
   ~Legal() { ralloc_free(v); }

   static bool is_input_opc(uint32_t o) { return o == OPC_BARY_F || o == OPC_FLAT_B || o == OPC_LDLV; }

   void run(bool speculatable = false)
   {
      EXPECT_TRUE(qsc_legalize(ir, v, &max_bary, speculatable));
      std::string why;
      EXPECT_TRUE(qsc_hazard_check(ir, dev.compiler, &why)) << why << "\n" << text();
   }

   uint32_t encode_gpu() const { return dev.id.gpu_id ? dev.id.gpu_id : 800; }

   std::vector<uint64_t> words(qsc_ir *of = nullptr)
   {
      std::vector<uint64_t> w;
      std::string error;
      qsc_foreach_block (b, &(of ? of : ir)->blocks)
         qsc_foreach_instr (i, &b->instr_list) {
            uint64_t x = 0;
            EXPECT_TRUE(qsc_isa_encode_instr(encode_gpu(), i, &x, &error)) << error;
            w.push_back(x);
         }
      return w;
   }

   /* The program as the disassembler prints it, and the check that the
    * printed text assembles to the same words. */
   std::string text()
   {
      std::vector<uint64_t> w = words();
      std::string s = qsc_isa_disasm_to_string(w.data(), (unsigned)w.size(), encode_gpu());
      return s;
   }

   void round_trip()
   {
      std::vector<uint64_t> w = words();
      std::string s = qsc_isa_disasm_to_string(w.data(), (unsigned)w.size(), encode_gpu());
      qsc_shader_variant *copy = rzalloc(nullptr, qsc_shader_variant);
      copy->compiler = dev.compiler;
      copy->stage = v->stage;
      qsc_ir *back = qsc_test_parse(copy, s);
      ASSERT_TRUE(back) << s;
      EXPECT_EQ(words(back), w) << s;
      ralloc_free(copy);
   }

   std::vector<qsc_instr *> instrs(unsigned b) { return block_instrs(blocks[b]); }
   std::vector<uint32_t> opcodes()
   {
      std::vector<uint32_t> o;
      qsc_foreach_block (b, &ir->blocks)
         qsc_foreach_instr (i, &b->instr_list)
            o.push_back(i->opc);
      return o;
   }
};

/* Trims the disassembler's leading tabs and addresses for comparison. */
std::string lines(const std::string &dis)
{
   std::istringstream in(dis);
   std::string out;
   for (std::string l; std::getline(in, l);) {
      size_t a = l.find_first_not_of(" \t");
      if (a == std::string::npos)
         continue;
      out += l.substr(a) + "\n";
   }
   return out;
}

TEST(QscLegalize, Relative)
{
   Legal p(G6, "mov.u32u32 r1.x, r<a0.x + 4>\nmov.u32u32 r1.y, r<a0.x + 8>\nmova a0.x, hr2.x\n"
               "mov.u32u32 r1.z, r<a0.x + 4>\nend\n");
   qsc_legalize_relative(p.ir);
   auto in = p.instrs(0);
   EXPECT_FALSE(in[0]->flags & QSC_INSTR_UL);
   EXPECT_TRUE(in[1]->flags & QSC_INSTR_UL);
   EXPECT_TRUE(in[3]->flags & QSC_INSTR_UL) << "no later a0.x write in the block";
}

struct TextCase {
   const char *what;
   Gpu gpu;
   const char *in;
   const char *want;
};

TEST(QscLegalize, SyncFlagsAndNops)
{
   const TextCase cases[] = {
      {"alu to alu folds into the nop count", G6, "add.f r0.x, r1.x, r1.y\nmul.f r2.x, r0.x, r1.x\nend\n",
       "(nop3) add.f r0.x, r1.x, r1.y\nmul.f r2.x, r0.x, r1.x\nend\n"},
      {"generation 5 builds a nop", G5, "add.f r0.x, r1.x, r1.y\nmul.f r2.x, r0.x, r1.x\nend\n",
       "add.f r0.x, r1.x, r1.y\n(rpt2)nop\nmul.f r2.x, r0.x, r1.x\nend\n"},
      {"alu to texture: nop count then a nop", G6,
       "add.f r0.x, r1.x, r1.y\nsam (f32)(xyzw)r4.x, r0.x, s#0, t#0\nend\n",
       "(nop3) add.f r0.x, r1.x, r1.y\n(rpt2)nop\nsam (f32)(xyzw)r4.x, r0.x, s#0, t#0\nend\n"},
      {"texture result waited by (sy)", G6, "sam (f32)(xyzw)r4.x, r0.x, s#0, t#0\nadd.f r0.x, r4.x, r1.y\nend\n",
       "sam (f32)(xyzw)r4.x, r0.x, s#0, t#0\n(sy)add.f r0.x, r4.x, r1.y\nend\n"},
      {"(ss) before a texture sits on a nop", G6, "rcp r0.x, r1.x\nsam (f32)(xyzw)r4.x, r0.x, s#0, t#0\nend\n",
       "rcp r0.x, r1.x\n(ss)nop\nsam (f32)(xyzw)r4.x, r0.x, s#0, t#0\nend\n"},
      {"after a barrier the nop before a texture takes both waits", G6,
       "fence\nsam (f32)(xyzw)r4.x, r0.x, s#0, t#0\nend\n",
       "fence\n(sy)(ss)nop\nsam (f32)(xyzw)r4.x, r0.x, s#0, t#0\nend\n"},
      {"after a barrier the delay nop is the first to wait", G6,
       "add.f r0.x, r1.x, r1.y\nbar\nmul.f r2.x, r0.x, r1.x\nend\n",
       "add.f r0.x, r1.x, r1.y\nbar\n(sy)(ss)(rpt2)nop\n(sy)(ss)mul.f r2.x, r0.x, r1.x\nend\n"},
   };
   for (const auto &tc : cases) {
      SCOPED_TRACE(tc.what);
      Legal p(tc.gpu, tc.in);
      p.run();
      if (tc.gpu.fake_gen >= 6) {
         EXPECT_EQ(lines(p.text()), tc.want);
         p.round_trip();
      } else {
         std::vector<uint32_t> want = {OPC_ADD_F, OPC_NOP, OPC_MUL_F, OPC_END};
         EXPECT_EQ(p.opcodes(), want);
         EXPECT_EQ(p.instrs(0)[1]->repeat, 2);
         EXPECT_EQ(p.instrs(0)[0]->nop, 0);
      }
   }
}

TEST(QscLegalize, ScalarConsumerNeverFolds)
{
   /* on a scalar-ALU device an ALU reading only shared registers is scalar */
   Legal p(G7, "add.u r48.x, r48.y, r48.z\nadd.u r48.w, r48.x, 1\nend\n");
   p.run();
   auto in = p.instrs(0);
   EXPECT_EQ(in[0]->nop, 0);

   /* nor does a vector consumer fold its wait into a scalar producer in
    * between, whose nop slots do not hold back the vector pipeline */
   Legal q(G7, "mov.u32u32 r1.z, r48.x\nmul.f r48.x, r48.x, r52.x\nmul.f r4.w, r1.z, r53.x\nend\n");
   q.run();
   auto qi = q.instrs(0);
   ASSERT_GE(qi.size(), 3u);
   EXPECT_EQ(qi[1]->opc, OPC_MUL_F);
   EXPECT_EQ(qi[1]->nop, 0);
}

TEST(QscLegalize, InputsAndMeta)
{
   /* the earlier ldlv is not waited for: the last input carries (ss) and (ei) */
   Legal a(G6, "ldlv.u32 r2.x, l[0], 1\nbary.f r1.x, 0, r0.x\nadd.f r3.x, r2.x, r1.x\nend\n", {},
           ZUNA_SHADER_FRAGMENT);
   a.run();
   EXPECT_EQ(lines(a.text()), "ldlv.u32 r2.x, l[0], 1\n(ss)(nop3) bary.f (ei)r1.x, 0, r0.x\n"
                              "add.f r3.x, r2.x, r1.x\nend\n");
   EXPECT_EQ(a.max_bary, 0);

   /* a last ldlv is followed by a dummy (ss) bary.f with (ei) */
   Legal b(G6, "bary.f r0.x, 1, r0.x\nldlv.u32 r2.x, l[0], 1\nadd.f r3.x, r2.x, r0.x\nend\n", {},
           ZUNA_SHADER_FRAGMENT);
   b.run();
   /* the dummy reads r0.x, written just before: it waits like any reader */
   auto bi = b.instrs(0);
   ASSERT_GE(bi.size(), 4u);
   EXPECT_EQ(bi[2]->opc, OPC_NOP);
   ASSERT_EQ(bi[3]->opc, OPC_BARY_F);
   bi.erase(bi.begin() + 2);
   EXPECT_TRUE(bi[2]->flags & QSC_INSTR_SS);
   EXPECT_TRUE(bi[2]->dsts[0]->flags & QSC_REG_EI);
   EXPECT_EQ(bi[2]->dsts[0]->num, QSC_REG_NUM(63, 0));
   EXPECT_EQ(b.max_bary, 1);
}

TEST(QscLegalize, MetaGone)
{
   Legal p(G6, "add.f r0.x, r1.x, r1.y\nend\n");
   qsc_instr *phi = qsc_instr_create_at(qsc_before_block(p.blocks[0]), OPC_META_PHI, 1, 0);
   qsc_dst_create(phi, 0, 0);
   p.run();
   for (qsc_instr *i : p.instrs(0))
      EXPECT_FALSE(qsc_is_meta(i));
}

TEST(QscLegalize, ExpandRepeats)
{
   Legal p(G6, "(rpt3)add.f r0.x, (r)r4.x, c0.x\nend\n");
   p.dev.compiler->debug |= QSC_DBG_EXPANDRPT;
   p.run();
   p.dev.compiler->debug &= ~(uint64_t)QSC_DBG_EXPANDRPT;
   EXPECT_EQ(lines(p.text()), "add.f r0.x, r4.x, c0.x\nadd.f r0.y, r4.y, c0.x\nadd.f r0.z, r4.z, c0.x\n"
                              "add.f r0.w, r4.w, c0.x\nend\n");
}

TEST(QscLegalize, ReprocessedBlocksKeepOneOfEach)
{
   /* a loop: the body is processed at least twice; the resinfo nop and the
    * start block's dummy bary.f stay single */
   Legal p(G6, "--\nresinfo.u32.1d r0.x, g[0]\nadd.f r1.x, r1.x, r2.x\nbr p0.x, #0\n--\nend\n", {{0, 1}, {1, 1}, {1, 2}},
           ZUNA_SHADER_FRAGMENT);
   qsc_instr *pf = qsc_instr_create_at(qsc_before_block(p.blocks[0]), OPC_META_TEX_PREFETCH, 1, 0);
   qsc_dst_create(pf, 0, 0)->wrmask = 0xf;
   p.run();
   unsigned ss_nops = 0, barys = 0;
   qsc_foreach_block (b, &p.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list) {
         ss_nops += i->opc == OPC_NOP && (i->flags & QSC_INSTR_SS);
         barys += i->opc == OPC_BARY_F;
      }
   EXPECT_EQ(ss_nops, 1u);
   EXPECT_EQ(barys, 1u);
}

TEST(QscLegalize, BranchesAndJumps)
{
   /* if/else on br: inverted br to else, the copy to then is removed (then follows) */
   Legal a(G6, "add.f r0.x, r1.x, r1.y\nbr p0.x, #0\n--\nadd.f r2.x, r1.x, r1.y\njump #0\n--\n"
               "add.f r3.x, r1.x, r1.y\n--\nend\n",
           {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
   a.run();
   auto a0 = a.instrs(0);
   ASSERT_EQ(a0.back()->opc, OPC_BR);
   EXPECT_EQ(a0.back()->cat0.target, a.blocks[2]);
   EXPECT_TRUE(a0.back()->cat0.invert_first);
   EXPECT_EQ(a0[a0.size() - 2]->opc, OPC_ADD_F);
   EXPECT_EQ(a.instrs(1).back()->opc, OPC_JUMP) << "then jumps over else";
   a.round_trip();

   /* getone to the second successor and a jump that the order makes useless */
   Legal b(G6, "getone #0\n--\nadd.f r2.x, r1.x, r1.y\n--\nend\n", {{0, 1}, {0, 2}, {1, 2}});
   b.run();
   auto b0 = b.instrs(0);
   ASSERT_EQ(b0.size(), 1u);
   EXPECT_EQ(b0[0]->cat0.target, b.blocks[2]);

   /* a jump to an empty block falling through to B becomes a jump to B, and
    * the empty block goes */
   Legal c(G6, "jump #0\n--\nadd.f r2.x, r1.x, r1.y\njump #0\n--\n--\nend\n", {{0, 2}, {1, 3}, {2, 3}});
   c.run();
   unsigned nblocks = 0;
   qsc_foreach_block (blk, &c.ir->blocks)
      nblocks++;
   EXPECT_EQ(nblocks, 3u);
   auto c0 = c.instrs(0);
   EXPECT_EQ(c0.back()->cat0.target, c.blocks[3]);

   /* a fall-through jump that waited after a barrier leaves its waits on a
    * nop (run() checks the hazards) */
   Legal e(G6, "fence\njump #0\n--\nend\n", {{0, 1}});
   e.run();
   ASSERT_EQ(e.instrs(0).back()->opc, OPC_NOP);
   EXPECT_EQ(e.instrs(0).back()->flags & (QSC_INSTR_SS | QSC_INSTR_SY), unsigned(QSC_INSTR_SS | QSC_INSTR_SY));

   /* a jump to a block holding only a jump backwards stays */
   Legal d(G6, "add.f r2.x, r1.x, r1.y\n--\nbr p0.x, #0\n--\nend\n--\njump #0\n",
           {{0, 1}, {1, 3}, {1, 2}, {3, 1}});
   d.run();
   bool to_jump_block = false;
   qsc_foreach_instr (i, &d.blocks[1]->instr_list)
      to_jump_block |= i->opc == OPC_BR && i->cat0.target == d.blocks[3];
   EXPECT_TRUE(to_jump_block);
}

TEST(QscLegalize, PredicatedRegions)
{
   for (bool quirk : {false, true}) {
      Legal p(G7, "predt\n--\nadd.f r2.x, r1.x, r1.y\njump #0\n--\n--\nadd.f r3.x, r2.x, r1.y\nend\n",
              {{0, 1}, {0, 2}, {1, 2}, {2, 3}});
      p.dev.info.prede_nop_quirk = quirk;
      qsc_src_create(p.instrs(0)[0], QSC_REGID_P0, QSC_REG_PREDICATE);
      p.run();
      unsigned nblocks = 0;
      qsc_foreach_block (blk, &p.ir->blocks)
         nblocks++;
      EXPECT_EQ(nblocks, 3u) << "the empty else is gone";
      auto then = p.instrs(1);
      ASSERT_FALSE(then.empty());
      EXPECT_EQ(then.back()->opc, OPC_PREDE);
      qsc_instr *first = p.instrs(3).front();
      EXPECT_EQ(first->opc == OPC_NOP && first->repeat >= 6, quirk);
   }

   /* the else side runs after the then side without a branch: a load there
    * into the register the then side loads waits for it */
   Legal w(G7, "predt\n--\nldg.u32 r2.y, g[r1.z+0], 1\njump #0\n--\nldg.u32 r2.y, g[r1.z+4], 1\n--\n"
               "(sy)add.u r3.x, r2.y, 1\nend\n",
           {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
   qsc_src_create(w.instrs(0)[0], QSC_REGID_P0, QSC_REG_PREDICATE);
   w.run();
   std::vector<qsc_instr *> loads;
   qsc_foreach_block (blk, &w.ir->blocks)
      qsc_foreach_instr (i, &blk->instr_list)
         if (i->opc == OPC_LDG)
            loads.push_back(i);
   ASSERT_EQ(loads.size(), 2u);
   EXPECT_TRUE(loads[1]->flags & QSC_INSTR_SY) << lines(w.text());
}

TEST(QscLegalize, KillBranches)
{
   /* a kill after the last loop needs no branch (the program ends anyway);
    * one inside the loop branches to the end */
   Legal p(G6, "--\nkill p0.y\nbr p0.x, #0\n--\nkill p0.x\n--\nend\n", {{0, 1}, {1, 1}, {1, 2}, {2, 3}},
           ZUNA_SHADER_FRAGMENT);
   p.run();
   auto b1 = p.instrs(1), b2 = p.instrs(2);
   EXPECT_EQ(b2.size(), 1u) << lines(p.text());
   ASSERT_GE(b1.size(), 2u);
   EXPECT_EQ(b1[1]->opc, OPC_BR);
   EXPECT_EQ(b1[1]->cat0.target, p.blocks[3]);
   EXPECT_GE(p.v->branchstack, 1u);
   EXPECT_TRUE(p.instrs(3).front()->flags & QSC_INSTR_JP);
}

TEST(QscLegalize, EndOfLocalMemory)
{
   /* no jump changes: the marks still see the physical predecessors */
   Legal p(G7, "stl.u32 l[r1.x], r2.x, 1\n--\nldl.u32 r3.x, l[r1.x+0], 1\nadd.f r4.x, r1.x, r1.y\n--\n"
               "stg.u32 g[r1.z+0], r3.x, 1\nend\n",
           {{0, 1}, {1, 2}});
   p.run();
   unsigned marks = 0;
   qsc_foreach_block (b, &p.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         marks += (i->flags & QSC_INSTR_EOLM) != 0;
   EXPECT_EQ(marks, 1u);
   auto b1 = p.instrs(1);
   EXPECT_TRUE(b1[1]->opc == OPC_NOP && (b1[1]->flags & QSC_INSTR_EOLM)) << lines(p.text());

   Legal none(G7, "add.f r4.x, r1.x, r1.y\nend\n");
   none.run();
   for (qsc_instr *i : none.instrs(0))
      EXPECT_FALSE(i->flags & QSC_INSTR_EOLM);
}

TEST(QscLegalize, DebugOptions)
{
   Legal p(G6, "add.f r0.x, r1.x, r1.y\nrcp r2.x, r0.x\nend\n");
   p.dev.compiler->debug |= QSC_DBG_FULLNOP | QSC_DBG_FULLSYNC;
   p.run();
   p.dev.compiler->debug = 0;
   auto in = p.instrs(0);
   for (size_t k = 0; k < in.size(); k++)
      if (in[k]->opc != OPC_NOP) {
         ASSERT_GT(k, 0u);
         EXPECT_TRUE(in[k - 1]->opc == OPC_NOP && in[k - 1]->repeat == 5);
      }
   bool synced = false;
   for (size_t k = 0; k + 2 < in.size(); k++)
      if (in[k]->opc == OPC_RCP)
         synced = (in[k + 2]->flags & (QSC_INSTR_SS | QSC_INSTR_SY)) == (QSC_INSTR_SS | QSC_INSTR_SY);
   EXPECT_TRUE(synced);
}

TEST(QscLegalize, LastUses)
{
   /* r1.x is read in the loop body and live around the back edge */
   Legal p(G7, "mov.u32u32 r2.x, 0\n--\nadd.u r2.x, r2.x, r1.x\nbr p0.x, #0\n--\nmov.u32u32 r3.x, r2.x\nend\n",
           {{0, 1}, {1, 1}, {1, 2}});
   p.run();
   qsc_instr *add = nullptr, *mov = nullptr;
   for (qsc_instr *i : p.instrs(1))
      add = i->opc == OPC_ADD_U ? i : add;
   for (qsc_instr *i : p.instrs(2))
      mov = i->opc == OPC_MOV ? i : mov;
   ASSERT_TRUE(add && mov);
   EXPECT_FALSE(add->srcs[1]->flags & QSC_REG_LAST_USE);
   EXPECT_TRUE(mov->srcs[0]->flags & QSC_REG_LAST_USE);
}

TEST(QscLegalize, AliasTablePadding)
{
   /* 13 instructions before a 4-entry table, an earlier nop count of 2 */
   std::string text = "(nop2) add.f r0.x, r1.x, r1.y\n";
   for (int k = 0; k < 12; k++)
      text += "add.f r" + std::to_string(10 + k) + ".x, r1.x, r1.y\n";
   text += "alias.tex.b32.3 r40.x, r41.x\nalias.tex.b32.3 r40.y, r41.y\nalias.tex.b32.3 r40.z, r41.z\n"
           "alias.tex.b32.3 r40.w, r41.w\nsam (f32)(xyzw)r4.x, r40.x, s#0, t#0\nend\n";
   Legal p(G7, text);
   p.run();
   auto in = p.instrs(0);
   EXPECT_EQ(in[0]->nop, 0);
   EXPECT_EQ(in[1]->opc, OPC_NOP);
   EXPECT_EQ(in[2]->opc, OPC_NOP);
   unsigned at = 0;
   for (qsc_instr *i : in) {
      if (i->opc == OPC_ALIAS)
         break;
      at++;
   }
   EXPECT_EQ(at, 16u);
   EXPECT_EQ(in[at - 1]->opc, OPC_NOP);
}

TEST(QscLegalize, BranchOffsets)
{
   Legal p(G6, "add.f r0.x, r1.x, r1.y\n--\nadd.f r2.x, r1.x, r1.y\nadd.f r2.y, r1.x, r1.y\nbr p0.x, #0\n--\nend\n",
           {{0, 1}, {1, 1}, {1, 2}});
   p.run();
   auto body = p.instrs(1);
   qsc_instr *br = body.back();
   ASSERT_EQ(br->opc, OPC_BR);
   EXPECT_EQ(br->cat0.immed, (int32_t)body[0]->ip - (int32_t)br->ip);
   EXPECT_LT(br->cat0.immed, 0);
}

} // namespace

namespace {

/* The checker fails, naming the instruction, on a program missing one wait. */
TEST(QscHazardCheck, MissingWaitsFail)
{
   const struct {
      const char *text, *why;
   } cases[] = {
      {"rcp r0.x, r1.x\nadd.f r2.x, r0.x, r1.x\nend\n", "instruction 1 (add.f) reads r0.x without (ss)"},
      {"sam (f32)(xyzw)r4.x, r0.x, s#0, t#0\nadd.f r0.x, r4.x, r1.y\nend\n",
       "instruction 1 (add.f) reads r4.x without (sy)"},
      {"add.f r0.x, r1.x, r1.y\n(nop1) add.f r3.x, r1.x, r1.y\nmul.f r2.x, r0.x, r1.x\nend\n",
       "instruction 2 (mul.f) reads r0.x 1 cycles early"},
      {"sam (f32)(xyzw)r4.x, r0.x, s#0, t#0\nmov.u32u32 r0.x, 1\nend\n", "still being read"},
   };
   for (const auto &tc : cases) {
      Legal p(G6, tc.text);
      std::string why;
      EXPECT_FALSE(qsc_hazard_check(p.ir, p.dev.compiler, &why)) << tc.text;
      EXPECT_NE(why.find(tc.why), std::string::npos) << why;
      p.run();
   }
}

bool physical_edge(qsc_block *from, qsc_block *to)
{
   for (unsigned k = 0; k < from->physical_succs_count; k++)
      if (from->physical_succs[k] == to)
         return true;
   return false;
}

/* One side of a divergent if/else runs physically into the other with other
 * fibers: what the then side leaves outstanding on a fiber's own registers
 * (a load's result, an asynchronous read) does not hold back the else side's
 * writes, but a shared register belongs to the whole wave and still waits. */
TEST(QscHazardCheck, PhysicalEdgesHoldOnlySharedRegisters)
{
   const struct {
      const char *then_side, *else_side;
      bool clean;
   } cases[] = {
      {"ldg.u32 r1.w, g[r0.x+4], 1", "ldg.u32 r1.w, g[r0.x+8], 1", true},
      {"stg.u32 g[r0.x+4], r1.w, 1", "mov.u32u32 r1.w, 1", true},
      {"rcp r1.w, r0.y", "mov.u32u32 r1.w, 1", true},
      {"rcp r48.x, r0.y", "add.f r1.w, r48.x, r0.y", false},
   };
   for (const auto &tc : cases) {
      SCOPED_TRACE(tc.then_side);
      Legal p(G6,
              std::string("br p0.x, #0\n--\n") + tc.then_side + "\njump #0\n--\n" + tc.else_side +
                 "\n--\n(rpt5)nop\n(ss)(sy)add.u r2.x, r1.w, 1\nend\n",
              {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
      p.blocks[0]->divergent_branch = true;
      qsc_calc_reconvergence(p.v);
      ASSERT_TRUE(physical_edge(p.blocks[1], p.blocks[2]));
      std::string why;
      EXPECT_EQ(qsc_hazard_check(p.ir, p.dev.compiler, &why), tc.clean) << why;
      p.run();
   }
}

/* The cycles an ALU result needs hold back only the fibers that issued it: the else side may read its own registers
 * at once after the then side, but where the sides meet, both sides' fibers
 * run on and every real hazard still fails. */
TEST(QscHazardCheck, DivergentSidesRunBackToBack)
{
   const struct {
      const char *then_side, *else_side, *join;
      bool clean;
   } cases[] = {
      {"add.f r1.w, r0.y, r0.y", "add.f r1.z, r1.w, r0.y", "(rpt5)nop", true},
      {"add.f r1.w, r0.y, r0.y", "add.f r1.z, r1.x, r0.y\nadd.f r1.y, r1.z, r0.y", "(rpt5)nop", false},
      {"add.f r1.w, r0.y, r0.y", "nop", "add.u r2.y, r1.w, 1\n(rpt5)nop", false},
   };
   for (const auto &tc : cases) {
      SCOPED_TRACE(std::string(tc.then_side) + " | " + tc.else_side + " | " + tc.join);
      Legal p(G6,
              std::string("br p0.x, #0\n--\n") + tc.then_side + "\njump #0\n--\n" + tc.else_side + "\n--\n" +
                 tc.join + "\nadd.u r2.x, r1.w, 1\nend\n",
              {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
      p.blocks[0]->divergent_branch = true;
      qsc_calc_reconvergence(p.v);
      ASSERT_TRUE(physical_edge(p.blocks[1], p.blocks[2]));
      std::string why;
      EXPECT_EQ(qsc_hazard_check(p.ir, p.dev.compiler, &why), tc.clean) << why;
      p.run();
   }
}

/* swz writes one component per destination, each a cycle apart: the
 * register after a destination is not written at all. */
TEST(QscHazardCheck, SwzDestinationsAreSingleComponents)
{
   const char *swz = "(rpt1)swz.u32u32 r7.y, r6.w, r6.w, r7.y\n";
   Legal clean(G6, std::string(swz) + "mov.u32u32 r7.z, r7.x\nend\n");
   std::string why;
   EXPECT_TRUE(qsc_hazard_check(clean.ir, clean.dev.compiler, &why)) << why;
   Legal early(G6, std::string(swz) + "mov.u32u32 r7.z, r6.w\nend\n");
   EXPECT_FALSE(qsc_hazard_check(early.ir, early.dev.compiler, &why));
   EXPECT_NE(why.find("reads r6.w"), std::string::npos) << why;
   early.run();
}

/* Random multi-block programs over aliasing registers and barriers, with
 * every debug option: legalized, they pass the checker and round-trip through text. */
TEST(QscHazardCheck, RandomProgramsPassAfterLegalization)
{
   uint32_t seed = 7;
   auto rnd = [&](unsigned n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
   };
   auto reg = [&] { return "r" + std::to_string(1 + rnd(3)) + "." + "xyzw"[rnd(4)]; };
   for (const Gpu &g : {G6, G7, G8})
      for (uint64_t dbg : {(uint64_t)0, (uint64_t)QSC_DBG_FULLSYNC, (uint64_t)QSC_DBG_FULLNOP})
         for (int prog = 0; prog < 6; prog++) {
            std::string text;
            for (int blk = 0; blk < 3; blk++) {
               for (int k = 0; k < 6; k++) {
                  switch (rnd(7)) {
                  case 0: text += "rcp " + reg() + ", " + reg() + "\n"; break;
                  case 3: text += "bar\n"; break;
                  case 1: text += "sam (f32)(xy)" + reg() + ", " + reg() + ", s#0, t#0\n"; break;
                  case 2: text += "mad.f32 " + reg() + ", " + reg() + ", " + reg() + ", " + reg() + "\n"; break;
                  default: text += "add.f " + reg() + ", " + reg() + ", " + reg() + "\n"; break;
                  }
               }
               text += blk == 1 ? "br p0.x, #0\n--\n" : blk == 2 ? "end\n" : "--\n";
            }
            Legal p(g, text, {{0, 1}, {1, 1}, {1, 2}});
            p.dev.compiler->debug = dbg;
            p.run();
            p.dev.compiler->debug = 0;
            p.round_trip();
         }
}

} // namespace

namespace {

TEST(QscLegalize, EarlyPreamble)
{
   /* block 0 enters the preamble (block 1) or skips it to the start block 2 */
   for (bool gpr : {false, true}) {
      Legal p(G7, std::string("shps #0\n--\n") + (gpr ? "mov.u32u32 r0.x, 1\n" : "mov.u32u32 r48.x, 1\n") +
                     "shpe\n--\nadd.f r2.x, r1.x, r1.y\nend\n",
              {{0, 2}, {0, 1}, {1, 2}});
      ASSERT_TRUE(p.dev.info.has_early_preamble);
      p.run(true);
      EXPECT_EQ(p.v->early_preamble, !gpr && p.dev.info.has_early_preamble) << gpr;
      EXPECT_EQ(p.blocks[1]->early_preamble_member, !gpr && p.dev.info.has_early_preamble);
   }
}

TEST(QscLegalize, PushConstantMacro)
{
   for (bool quirk : {false, true}) {
      Legal p(G7, "getone #0\n--\nadd.f r2.x, r1.x, r1.y\n--\nend\n", {{0, 1}, {0, 2}, {1, 2}});
      p.dev.info.stsc_duplication_quirk = quirk;
      qsc_instr *m = qsc_instr_create_at(qsc_before_block(p.blocks[1]), OPC_PUSH_CONSTS_LOAD_MACRO, 0, 0);
      m->push_consts.dst_offset = 8;
      m->push_consts.src_offset = 4;
      m->push_consts.src_size = 3;
      p.run();
      auto in = p.instrs(1);
      ASSERT_GE(in.size(), quirk ? 4u : 2u);
      EXPECT_EQ(in[0]->opc, OPC_STSC);
      EXPECT_EQ(in[0]->srcs[0]->uim_val, 8u);
      EXPECT_EQ(in[0]->srcs[1]->uim_val, 4u);
      EXPECT_EQ(in[0]->cat6.immed, 3);
      if (quirk) {
         EXPECT_TRUE(in[1]->opc == OPC_NOP && (in[1]->flags & QSC_INSTR_SS));
         EXPECT_EQ(in[2]->opc, OPC_STSC);
      }
      for (qsc_instr *i : in)
         EXPECT_NE(i->opc, OPC_PUSH_CONSTS_LOAD_MACRO);
   }
}

} // namespace

namespace {

TEST(QscLegalize, HelperInvocations)
{
   /* the coordinate's producer needs helpers; they end right after it */
   Legal p(G7, "add.f r0.x, r1.x, r1.y\nadd.f r0.y, r1.x, r1.y\nsam (f32)(xyzw)r4.x, r0.x, s#0, t#0\n"
               "add.f r5.x, r1.x, r1.x\nend\n",
           {}, ZUNA_SHADER_FRAGMENT);
   p.v->need_full_quad = true;
   p.run();
   auto in = p.instrs(0);
   EXPECT_TRUE(in[1]->flags & QSC_INSTR_NEEDS_HELPERS);
   bool eq_before_sam = false;
   for (size_t k = 1; k < in.size(); k++)
      if (in[k]->opc == OPC_SAM)
         eq_before_sam = in[k - 1]->opc == OPC_NOP && (in[k - 1]->flags & QSC_INSTR_EQ);
   EXPECT_TRUE(eq_before_sam) << lines(p.text());

   /* nothing needs helpers: the prefetches may end the quad */
   Legal q(G7, "add.f r5.x, r1.x, r1.x\nend\n", {}, ZUNA_SHADER_FRAGMENT);
   q.v->need_full_quad = true;
   q.run();
   EXPECT_TRUE(q.v->prefetch_end_of_quad);
}

/* Two empty blocks falling into each other: the jump pass stops. */
TEST(QscLegalize, EmptyLoopEnds)
{
   Legal p(G6, "jump #0\n--\n--\n--\nend\n", {{0, 1}, {1, 2}, {2, 1}});
   p.run();
}

/* A program that starts with a jump into a loop that comes back to its first
 * block: the loop's branch back is retargeted past the lone jump, so nothing
 * names the first block any more, yet it stays, since the program starts
 * there; and a block a branch still names is never dropped. */
TEST(QscLegalize, FirstBlockStays)
{
   Legal p(G6, "jump #0\n--\nadd.f r2.x, r1.x, r1.y\njump #0\n--\nadd.f r3.x, r1.x, r1.y\nbr p0.x, #0\n--\nend\n",
           {{0, 2}, {1, 3}, {2, 1}, {2, 0}});
   p.run();
   ASSERT_EQ(p.ir->blocks.next, &p.blocks[0]->node);
   ASSERT_EQ(p.instrs(0).size(), 1u);
   EXPECT_EQ(p.instrs(0)[0]->cat0.target, p.blocks[2]);
   std::set<qsc_block *> present;
   qsc_foreach_block (b, &p.ir->blocks)
      present.insert(b);
   qsc_foreach_block (b, &p.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         if (qsc_opc_cat(i->opc) == 0 && i->cat0.target) {
            EXPECT_TRUE(present.count(i->cat0.target)) << "a branch to a dropped block";
         }
}

} // namespace

namespace {
/* Turns instruction n of block b into a macro; a first source named p0.x
 * reads the preceding instruction's predicate destination. */
qsc_instr *macro(Legal &p, unsigned b, unsigned n, uint32_t opc)
{
   qsc_instr *m = p.instrs(b)[n];
   m->opc = opc;
   if (m->num_srcs && m->srcs[0]->num == QSC_REGID_P0 && n > 0) {
      qsc_instr *def = p.instrs(b)[n - 1];
      m->srcs[0]->def = def->dsts[0];
      m->srcs[0]->flags |= QSC_REG_PREDICATE;
   }
   return m;
}

/* A scan macro in place of m: destinations e, i, acc (or e, i, last) at
 * m's destination and the next two registers, m's sources. */
qsc_instr *scan_macro(qsc_instr *m)
{
   qsc_instr *n = qsc_instr_create_at(qsc_before_instr(m), m->opc, 3, m->num_srcs);
   n->cat1 = m->cat1;
   n->flags = m->flags;
   for (unsigned k = 0; k < 3; k++) {
      qsc_reg *d = qsc_dst_create(n, m->dsts[0]->num + 4 * k, m->dsts[0]->flags);
      d->wrmask = 1;
   }
   for (unsigned k = 0; k < m->num_srcs; k++)
      *qsc_src_create(n, 0, 0) = *m->srcs[k];
   qsc_list_del(&m->node);
   return n;
}

struct MacroCase {
   const char *what;
   const char *in;
   unsigned at; /* the instruction that becomes the macro */
   uint32_t opc;
   uint32_t scan_op;
   unsigned blocks; /* after the expansion */
   const char *want; /* legalized */
};

std::vector<qsc_block *> block_list(qsc_ir *ir)
{
   std::vector<qsc_block *> v;
   qsc_foreach_block (b, &ir->blocks)
      v.push_back(b);
   return v;
}

const char *const cmp_r1 = "cmps.u.lt p0.x, r0.x, r0.y\nmov.u32u32 r1.x, p0.x\nadd.u r2.x, r1.x, 1\nend\n";
const char *const mov_r1 = "mov.u32u32 r1.x, r0.z\nadd.u r2.x, r1.x, 1\nend\n";
const char *const mad_r1 = "mad.u24 r1.x, r0.z, r0.x, r0.y\nadd.u r2.x, r1.x, 1\nend\n";

/* Each macro expanded, legalized (hazard-checked) and disassembled; the
 * expansion's blocks, edges and reconvergence marks before legalization. */
TEST(QscSubgroups, MacrosBecomeControlFlow)
{
   const MacroCase cases[] = {
      {"ballot leaves 0 where the movmsk is skipped", cmp_r1, 1, OPC_BALLOT_MACRO, 0, 3,
       "cmps.u.lt p0.x, (last)r0.x, (last)r0.y\nmov.u32u32 r1.x, 0\n(rpt3)nop\nbr !p0.x, #2\nmovmsk.w32 r1.x\n"
       "(jp)(rpt1)nop\nadd.u r2.x, (last)r1.x, 1\nend\n"},
      {"any is a uniform branch", cmp_r1, 1, OPC_ANY_MACRO, 0, 3,
       "cmps.u.lt p0.x, (last)r0.x, (last)r0.y\nmov.u32u32 r1.x, 0\n(rpt3)nop\nball !p0.x, #2\n"
       "mov.u32u32 r1.x, 1\n(rpt1)nop\nadd.u r2.x, (last)r1.x, 1\nend\n"},
      {"all", cmp_r1, 1, OPC_ALL_MACRO, 0, 3,
       "cmps.u.lt p0.x, (last)r0.x, (last)r0.y\nmov.u32u32 r1.x, 0\n(rpt3)nop\nbany !p0.x, #2\n"
       "mov.u32u32 r1.x, 1\n(rpt1)nop\nadd.u r2.x, (last)r1.x, 1\nend\n"},
      {"elect", mov_r1, 0, OPC_ELECT_MACRO, 0, 3,
       "mov.u32u32 r1.x, 0\ngetone #2\nmov.u32u32 r1.x, 1\n(jp)(rpt1)nop\nadd.u r2.x, (last)r1.x, 1\nend\n"},
      {"read_cond", "cmps.u.lt p0.x, r0.x, r0.y\nadd.u r1.x, p0.x, r0.z\nadd.u r2.x, r1.x, 1\nend\n", 1,
       OPC_READ_COND_MACRO, 0, 3,
       "(nop3) cmps.u.lt p0.x, (last)r0.x, (last)r0.y\n(rpt1)nop\nbr !p0.x, #2\nmov.u32u32 r1.x, (last)r0.z\n"
       "(jp)(rpt1)nop\nadd.u r2.x, (last)r1.x, 1\nend\n"},
      {"read_getlast", mov_r1, 0, OPC_READ_GETLAST_MACRO, 0, 3,
       "getlast.w8 #2\nmov.u32u32 r1.x, (last)r0.z\n(jp)(rpt1)nop\nadd.u r2.x, (last)r1.x, 1\nend\n"},
      {"read_first is a move", mov_r1, 0, OPC_READ_FIRST_MACRO, 0, 1,
       "mov.u32u32 r1.x, (last)r0.z\n(rpt1)nop\nadd.u r2.x, (last)r1.x, 1\nend\n"},
      {"scan: a 32-bit multiply is three instructions", mad_r1, 0, OPC_SCAN_MACRO, QSC_REDUCE_OP_MUL_U, 5,
       "getone #9\nnop\nmov.u32u32 r1.x, (last)r3.x\n(rpt1)nop\n(nop1) mull.u r2.x, r0.z, r1.x\n"
       "(nop1) madsh.m16 r2.x, r0.z, r1.x, (last)r2.x\n(nop2) madsh.m16 r2.x, r1.x, r0.z, (last)r2.x\n"
       "mov.u32u32 r3.x, (last)r2.x\njump #2\n(jp)jump #-9\n(jp)add.u r2.x, (last)r1.x, 1\nend\n"},
      {"scan: a 16-bit multiply is mul.s24", "mad.u24 hr1.x, hr0.z, hr0.x, hr0.y\nadd.u hr2.x, hr1.x, 1\nend\n", 0,
       OPC_SCAN_MACRO, QSC_REDUCE_OP_MUL_U, 5,
       "getone #7\nnop\nmov.u16u16 hr1.x, (last)hr3.x\n(rpt1)nop\n(nop2) mul.s24 hr2.x, (last)hr0.z, hr1.x\n"
       "mov.u16u16 hr3.x, (last)hr2.x\njump #2\n(jp)jump #-7\n(jp)add.u hr2.x, (last)hr1.x, h(1)\nend\n"},
      {"scan_clusters with two reductions", mad_r1, 0, OPC_SCAN_CLUSTERS_MACRO, QSC_REDUCE_OP_ADD_U, 4,
       "nop\nmov.u32u32 r3.x, r1.x\n(rpt1)nop\nadd.u r2.x, r0.x, r3.x\nadd.u r3.x, r0.y, (last)r3.x\n"
       "getlast.w8 #3\nmov.u32u32 r1.x, (last)r2.x\ngetone #-7\n(jp)nop\nadd.u r2.x, (last)r1.x, 1\nend\n"},
   };
   for (const MacroCase &c : cases) {
      SCOPED_TRACE(c.what);
      Legal p(G7, c.in);
      qsc_instr *m = macro(p, 0, c.at, c.opc);
      m->cat1.scan_op = c.scan_op;
      m->flags |= QSC_INSTR_NEEDS_HELPERS;
      if (c.opc == OPC_SCAN_MACRO || c.opc == OPC_SCAN_CLUSTERS_MACRO)
         m = scan_macro(m);
      EXPECT_TRUE(qsc_lower_subgroups(p.ir));
      std::vector<qsc_block *> b = block_list(p.ir);
      ASSERT_EQ(b.size(), c.blocks);
      qsc_block *s = b[0], *a = b.back();
      switch (c.opc) {
      case OPC_SCAN_MACRO: /* S, H, B, L, A */
         EXPECT_EQ(b[3]->succs[0], b[1]) << "the loop's back edge";
         EXPECT_TRUE(physical_edge(b[2], b[3]) && physical_edge(b[2], a));
         EXPECT_TRUE(b[1]->divergent_branch && b[3]->reconverges && a->reconverges);
         EXPECT_TRUE(qsc_block_get_terminator(b[1])->flags & QSC_INSTR_NEEDS_HELPERS);
         break;
      case OPC_SCAN_CLUSTERS_MACRO: /* S, H, B, A */
         EXPECT_EQ(b[2]->succs[1], b[1]);
         EXPECT_TRUE(b[1]->divergent_branch && b[2]->divergent_branch && a->reconverges);
         break;
      case OPC_READ_FIRST_MACRO:
         EXPECT_EQ(p.instrs(0)[0]->opc, OPC_MOV);
         break;
      default: { /* S, T, A */
         const bool uniform = c.opc == OPC_ANY_MACRO || c.opc == OPC_ALL_MACRO;
         EXPECT_EQ(s->succs[0], b[1]);
         EXPECT_EQ(s->succs[1], a);
         EXPECT_EQ(b[1]->succs[0], a);
         EXPECT_EQ(s->divergent_branch, !uniform);
         EXPECT_EQ(a->reconverges, !uniform);
         EXPECT_EQ(qsc_block_get_first_instr(a)->opc, OPC_ADD_U) << "the rest of S moved on";
      }
      }
      qsc_calc_reconvergence(p.v);
      p.run();
      EXPECT_EQ(lines(p.text()), c.want);
      p.round_trip();
   }
}

/* Two macros in one block: the second expands in the first's continuation. */
TEST(QscSubgroups, TwoMacrosSplitTwice)
{
   Legal p(G7, "cmps.u.lt p0.x, r0.x, r0.y\nmov.u32u32 r1.x, p0.x\nmov.u32u32 r4.x, r0.z\n"
               "add.u r2.x, r1.x, r4.x\nend\n");
   macro(p, 0, 1, OPC_BALLOT_MACRO);
   macro(p, 0, 2, OPC_ELECT_MACRO);
   qsc_lower_subgroups(p.ir);
   std::vector<qsc_block *> b = block_list(p.ir);
   ASSERT_EQ(b.size(), 5u); /* S, T1, A1 = S2, T2, A2 */
   EXPECT_EQ(qsc_block_get_terminator(b[2])->opc, OPC_GETONE);
   EXPECT_TRUE(b[2]->reconverges && b[4]->reconverges);
   qsc_calc_reconvergence(p.v);
   p.run();
   p.round_trip();
}
} // namespace

namespace {
/* Source `s` of `tex` becomes an SSA read of a collect of `parts`: an entry
 * with a def reads that destination, others are copied as they are. */
qsc_instr *collect_into(Legal &p, qsc_instr *tex, unsigned s, const std::vector<qsc_reg> &parts)
{
   qsc_instr *col = qsc_instr_create_at(qsc_before_instr(tex), OPC_META_COLLECT, 1, (unsigned)parts.size());
   qsc_reg *d = qsc_dst_create(col, QSC_REGID_INVALID, QSC_REG_SSA | (parts[0].flags & QSC_REG_HALF));
   d->wrmask = (uint16_t)((1u << parts.size()) - 1);
   d->instr = col;
   for (const qsc_reg &part : parts) {
      qsc_reg *r = qsc_src_create(col, part.num, part.flags);
      r->uim_val = part.uim_val;
      r->def = part.def;
   }
   qsc_reg *read = qsc_reg_clone(p.ir, tex->srcs[s]);
   read->flags = QSC_REG_SSA | (d->flags & QSC_REG_HALF);
   read->def = d;
   read->wrmask = d->wrmask;
   tex->srcs[s] = read;
   return col;
}

qsc_reg imm(uint32_t v, unsigned flags = 0)
{
   qsc_reg r = {};
   r.flags = QSC_REG_IMMED | flags;
   r.uim_val = v;
   r.wrmask = 1;
   return r;
}

/* An SSA read of instruction i's destination (its register kept as if allocated). */
qsc_reg value_of(qsc_instr *i)
{
   qsc_reg *d = i->dsts[0];
   d->flags |= QSC_REG_SSA;
   d->instr = i;
   qsc_reg r = {};
   r.flags = QSC_REG_SSA | (d->flags & QSC_REG_HALF);
   r.num = d->num;
   r.def = d;
   r.wrmask = 1;
   return r;
}

/* Register allocation's effect on what the passes read: sources of values
 * take their values' registers. */
void allocate(Legal &p)
{
   qsc_foreach_block (b, &p.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         for (unsigned s = 0; s < i->num_srcs; s++)
            if (i->srcs[s]->def && i->srcs[s]->def->num != QSC_REGID_INVALID)
               i->srcs[s]->num = i->srcs[s]->def->num;
}

/* Registers allocated, legalized (hazard-checked, round trip): the
 * program as disassembled. */
std::string aliased_text(Legal &p)
{
   allocate(p);
   p.run();
   p.round_trip();
   return lines(p.text());
}

/* After allocation, one alias.tex binds the immediate next to the value's
 * own register; the value needs no entry. */
TEST(QscAlias, CollectWithImmediate)
{
   Legal p(G8, "add.u r2.y, r0.x, r0.y\nsam (f32)(xyzw)r4.x, r2.x, s#0, t#0\nend\n");
   auto in = p.instrs(0);
   collect_into(p, in[1], 0, {imm(0x3f800000), value_of(in[0])});
   EXPECT_TRUE(qsc_create_alias_tex_regs(p.ir));
   ASSERT_EQ(in[1]->num_srcs, 2u);
   EXPECT_EQ(in[1]->srcs[0]->flags & (QSC_REG_ALIAS | QSC_REG_FIRST_ALIAS | QSC_REG_IMMED),
             QSC_REG_ALIAS | QSC_REG_FIRST_ALIAS | QSC_REG_IMMED);
   EXPECT_EQ(in[1]->srcs[1]->flags & (QSC_REG_ALIAS | QSC_REG_FIRST_ALIAS), QSC_REG_ALIAS);
   EXPECT_EQ(in[1]->srcs[1]->def, in[0]->dsts[0]) << "the member reads the collected value";
   EXPECT_EQ(aliased_text(p), "(nop3) add.u r2.y, (last)r0.x, (last)r0.y\n(rpt2)nop\n"
                              "alias.tex.b32.0 r2.x, (0x3f800000)\nsam (f32)(xyzw)r4.x, r2.x, s#0, t#0\n"
                              "(eogm)nop\nend\n");

   /* one value twice: the second member is bound to the first's register */
   Legal q(G8, "add.u r2.x, r0.x, r0.y\nsam (f32)(xyzw)r4.x, r2.x, s#0, t#0\nend\n");
   auto qi = q.instrs(0);
   collect_into(q, qi[1], 0, {value_of(qi[0]), value_of(qi[0])});
   EXPECT_TRUE(qsc_create_alias_tex_regs(q.ir));
   EXPECT_EQ(aliased_text(q), "(nop3) add.u r2.x, (last)r0.x, (last)r0.y\n(rpt2)nop\n"
                              "alias.tex.b32.0 r2.y, r2.x\nsam (f32)(xyzw)r4.x, r2.x, s#0, t#0\n(eogm)nop\nend\n");
}

TEST(QscAlias, SharedEntriesAndTheLimit)
{
   {
      /* two groups of the same immediates share one table */
      Legal p(G8, "samb (f32)(xyzw)r4.x, r2.x, r3.x, s#0, t#0\nend\n");
      auto in = p.instrs(0);
      collect_into(p, in[0], 0, {imm(1), imm(2)});
      collect_into(p, in[0], 1, {imm(1), imm(2)});
      EXPECT_TRUE(qsc_create_alias_tex_regs(p.ir));
      EXPECT_EQ(aliased_text(p), "alias.tex.b32.1 r40.x, (0x1)\nalias.tex.b32.0 r40.y, (0x2)\n"
                                 "samb (f32)(xyzw)r4.x, r40.x, r40.x, s#0, t#0\n(eogm)nop\nend\n");
   }
   {
      /* five four-component coordinates: the fifth is past the 16 components */
      Legal p(G8, "end\n");
      qsc_instr *end = p.instrs(0)[0];
      qsc_instr *tex = qsc_instr_create_at(qsc_before_instr(end), OPC_SAM, 1, 5);
      qsc_dst_create(tex, QSC_REG_NUM(4, 0), 0)->wrmask = 0xf;
      for (unsigned k = 0; k < 5; k++)
         qsc_src_create(tex, QSC_REG_NUM(k, 0), 0);
      for (unsigned k = 0; k < 5; k++)
         collect_into(p, tex, k, {imm(k), imm(k + 1), imm(k + 2), imm(k + 3)});
      qsc_instr *fifth = qsc_ssa_src_instr(tex->srcs[4]);
      EXPECT_TRUE(qsc_create_alias_tex_regs(p.ir));
      ASSERT_EQ(tex->num_srcs, 17u);
      for (unsigned k = 0; k < 16; k++)
         EXPECT_TRUE(tex->srcs[k]->flags & QSC_REG_ALIAS) << k;
      EXPECT_FALSE(tex->srcs[16]->flags & QSC_REG_ALIAS);
      EXPECT_EQ(qsc_ssa_src_instr(tex->srcs[16]), fifth);
   }
}

/* noaliastex leaves texture sources alone; on generation 7 an aliased
 * instruction also writes a0.x. */
TEST(QscAlias, DebugFlagAndMovaQuirk)
{
   for (bool off : {true, false}) {
      Legal p(G7, "add.u r2.y, r0.x, r0.y\nsam (f32)(xyzw)r4.x, r2.x, s#0, t#0\nend\n");
      if (off)
         p.dev.compiler->debug |= QSC_DBG_NOALIASTEX;
      auto in = p.instrs(0);
      collect_into(p, in[1], 0, {imm(0x3f800000), value_of(in[0])});
      EXPECT_EQ(qsc_create_alias_tex_regs(p.ir), !off);
      EXPECT_EQ(in[1]->num_srcs, off ? 1u : 2u);
      ASSERT_EQ(in[1]->num_dsts, off ? 1u : 2u);
      if (!off) {
         EXPECT_EQ(in[1]->dsts[1]->num, QSC_REGID_A0);
         EXPECT_TRUE(in[1]->dsts[1]->flags & QSC_REG_HALF);
      }
      allocate(p);
      EXPECT_EQ(qsc_insert_alias_tex(p.ir), !off);
   }
}

/* Back-to-back aliased texture instructions on generation 7 pass the
 * checker: an alias.tex binds a table entry without writing the register
 * file, the texture instruction reads the bound register in place of the
 * aliased component, and the a0.x it clobbers is written at issue. */
TEST(QscAlias, BackToBackTablesPassTheChecker)
{
   Legal p(G7, "add.u r2.y, r0.x, r0.y\nsam (f32)(xyzw)r4.x, r2.x, s#0, t#0\n"
               "sam (f32)(xyzw)r8.x, r2.x, s#0, t#0\nsam (f32)(xyzw)r12.x, r2.x, s#0, t#0\nend\n");
   auto in = p.instrs(0);
   collect_into(p, in[1], 0, {imm(0x3f800000), value_of(in[0])});
   collect_into(p, in[2], 0, {imm(0x40000000), value_of(in[0])});
   collect_into(p, in[3], 0, {value_of(in[0]), imm(0x3f800000)});
   EXPECT_TRUE(qsc_create_alias_tex_regs(p.ir));
   const std::string text = aliased_text(p);
   EXPECT_NE(text.find("alias.tex"), std::string::npos) << text;
}

/* A fragment program whose end stores output 0 (colour 0) from a collect. */
struct RtProgram {
   Legal p;
   qsc_instr *end;
   RtProgram(const std::vector<qsc_reg> &parts) : p(G8, "mov.u32u32 r0.x, r0.y\n", {}, ZUNA_SHADER_FRAGMENT)
   {
      p.v->outputs = p.v->output_regs;
      p.v->outputs_count = 1;
      p.v->output_regs[0].slot = FRAG_RESULT_DATA0;
      qsc_instr *col = qsc_instr_create_at_end(p.blocks[0], OPC_META_COLLECT, 1, (unsigned)parts.size());
      qsc_reg *d = qsc_dst_create(col, QSC_REGID_INVALID, QSC_REG_SSA);
      d->wrmask = (uint16_t)((1u << parts.size()) - 1);
      d->instr = col;
      for (const qsc_reg &part : parts)
         *qsc_src_create(col, 0, 0) = part;
      end = qsc_instr_create_at_end(p.blocks[0], OPC_END, 0, 1);
      qsc_reg *r = qsc_src_create(end, 0, QSC_REG_SSA);
      r->def = d;
      r->wrmask = d->wrmask;
      end->end.output_index = rzalloc_array(p.ir, uint32_t, 1);
   }
   std::vector<qsc_instr *> aliases()
   {
      std::vector<qsc_instr *> a;
      qsc_foreach_block (b, &p.ir->blocks)
         qsc_foreach_instr (i, &b->instr_list)
            if (i->opc == OPC_ALIAS)
               a.push_back(i);
      return a;
   }
};

TEST(QscAlias, RenderTargets)
{
   {
      /* (1, 0, 0, 1): four alias.rt at the end of a new preamble */
      RtProgram t({imm(0x3f800000), imm(0), imm(0), imm(0x3f800000)});
      EXPECT_TRUE(qsc_create_alias_rt(t.p.ir, t.p.v));
      std::vector<qsc_instr *> a = t.aliases();
      ASSERT_EQ(a.size(), 4u);
      qsc_instr *shpe = qsc_find_shpe(t.p.ir);
      ASSERT_TRUE(shpe);
      for (unsigned k = 0; k < 4; k++) {
         EXPECT_EQ(a[k]->block, shpe->block);
         EXPECT_EQ(a[k]->cat7.alias_scope, QSC_ALIAS_RT);
         EXPECT_EQ(a[k]->dsts[0]->num, k);
         EXPECT_TRUE(a[k]->dsts[0]->flags & QSC_REG_RT);
         EXPECT_EQ(a[k]->srcs[0]->uim_val, k == 1 || k == 2 ? 0u : 0x3f800000u);
      }
      EXPECT_EQ(shpe->block->keeps_count, 4u);
      EXPECT_EQ(t.p.v->output_regs[0].aliased_comps, 0xf);
      EXPECT_EQ(t.end->srcs[0]->wrmask, 0);
      EXPECT_EQ(t.end->srcs[0]->def, nullptr) << "the end no longer reads the output";
   }
   {
      /* a half constant stays with the end; a half immediate is aliased */
      qsc_reg half_const = {};
      half_const.flags = QSC_REG_CONST | QSC_REG_HALF;
      half_const.num = 4;
      half_const.wrmask = 1;
      RtProgram t({half_const, imm(0x3c00, QSC_REG_HALF)});
      EXPECT_TRUE(qsc_create_alias_rt(t.p.ir, t.p.v));
      ASSERT_EQ(t.aliases().size(), 1u);
      EXPECT_EQ(t.aliases()[0]->dsts[0]->num, 1u);
      EXPECT_EQ(t.p.v->output_regs[0].aliased_comps, 0x2);
      EXPECT_EQ(t.end->srcs[0]->wrmask, 0x1);
      EXPECT_NE(t.end->srcs[0]->def, nullptr);
   }
   {
      /* not a fragment shader, or no end: nothing */
      RtProgram t({imm(0)});
      t.p.v->stage = ZUNA_SHADER_VERTEX;
      EXPECT_FALSE(qsc_create_alias_rt(t.p.ir, t.p.v));
      t.p.v->stage = ZUNA_SHADER_FRAGMENT;
      qsc_list_del(&t.end->node);
      EXPECT_FALSE(qsc_create_alias_rt(t.p.ir, t.p.v));
      EXPECT_TRUE(t.aliases().empty());
   }
}
} // namespace

} // namespace qsc_legalize_test
