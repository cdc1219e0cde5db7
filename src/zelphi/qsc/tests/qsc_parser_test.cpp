/* The assembler: header lines, labels, immediates and bad input. */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "qsc_test_util.h"
#include "zelphi/qsc/qsc_encode.h"
#include "zelphi/qsc/qsc_parser.h"

namespace {

struct Parsed {
   QscFixture f;
   qsc_asm_record rec = {};
   qsc_ir *ir = nullptr;
   explicit Parsed(const std::string &text, unsigned gen = 6) : f(gen)
   {
      FILE *in = fmemopen((void *)text.data(), text.size(), "r");
      if (text.empty())
         in = fopen("/dev/null", "r");
      ir = qsc_parse(f.variant, &rec, in);
      fclose(in);
   }
   ~Parsed()
   {
      for (auto *p : rec.buf_init)
         free(p);
   }
   std::vector<qsc_instr *> instrs()
   {
      return block_instrs(qsc_container_of(ir->blocks.next, qsc_block, node));
   }
};

TEST(QscParser, InstructionForms)
{
   {
      Parsed p("mov.u8_32u32 r0.x, r1.x\n");
      ASSERT_NE(p.ir, nullptr);
      auto is = p.instrs();
      ASSERT_EQ(is.size(), 1u);
      EXPECT_EQ(is[0]->cat1.from_type, (uint32_t)QSC_TYPE_U8_32);
      EXPECT_EQ(is[0]->cat1.to_type, (uint32_t)QSC_TYPE_U32);
   }
   {
      Parsed p("add.f r0.x, r1.x, (pi)\nmov.f32f32 r0.x, (1.0)\n");
      ASSERT_NE(p.ir, nullptr);
      auto is = p.instrs();
      ASSERT_EQ(is.size(), 2u);
      EXPECT_EQ(is[0]->srcs[1]->uim_val, 5u);
      EXPECT_TRUE(is[0]->srcs[1]->flags & QSC_REG_IMMED);
      EXPECT_EQ(is[1]->srcs[0]->uim_val, 0x3f800000u);
   }
   {
      Parsed p("movmsk.w48 r0.x\n");
      ASSERT_NE(p.ir, nullptr); /* reported, not fatal */
      EXPECT_EQ(p.instrs().size(), 1u);
   }
}

TEST(QscParser, LabelsCountInsertedNops)
{
   Parsed p("@fullnopstart\njump #done\nnop\n@fullnopend\ndone:\nend\n");
   ASSERT_NE(p.ir, nullptr);
   auto is = p.instrs();
   /* nop, jump, nop, nop, end */
   ASSERT_EQ(is.size(), 5u);
   EXPECT_EQ(is[1]->opc, (uint32_t)OPC_JUMP);
   EXPECT_EQ(is[1]->cat0.immed, 3);
   EXPECT_EQ(is[0]->repeat, 5);

   Parsed bad("jump #nowhere\n");
   EXPECT_EQ(bad.ir, nullptr);
   EXPECT_EQ(bad.f.variant->backend_ir, nullptr);
}

TEST(QscParser, Headers)
{
   Parsed p("@localsize 8, 4, 1\n@const(c2.x) 1, 2, 3, 4\n@buf 4 (c5.x) 7, 8\n@invocationid(r0.x)\n@numwg(c6.x)\nnop\n");
   ASSERT_NE(p.ir, nullptr);
   qsc_shader_variant *v = p.f.variant;
   EXPECT_EQ(v->workgroup_size[0], 8);
   EXPECT_EQ(v->workgroup_size[1], 4);
   for (unsigned k = 0; k < 8; k++)
      EXPECT_EQ(v->imms[k], 0xd0d0d0d0u) << k;
   for (unsigned k = 0; k < 4; k++)
      EXPECT_EQ(v->imms[8 + k], k + 1);
   EXPECT_GE(v->constlen, 7u);
   ASSERT_EQ(p.rec.num_bufs, 1u);
   EXPECT_EQ(p.rec.buf_size[0], 4u);
   EXPECT_EQ(p.rec.buf_addr_reg[0], 20u);
   ASSERT_NE(p.rec.buf_init[0], nullptr);
   EXPECT_EQ(p.rec.buf_init[0][1], 8u);
   EXPECT_EQ(p.rec.buf_init[0][3], 0u);
   ASSERT_EQ(v->inputs_count, 1u);
   EXPECT_EQ(v->inputs[0].slot, 42u);
   EXPECT_EQ(p.rec.numwg_reg, 24u);
}

TEST(QscParser, BadInputFails)
{
   const char *bad[] = {
      "R1.x\n", "nop $\n", "nop\n$\n", "add.f r0.x, r1.x\n", "", "mov.u32u32 r99999.x, r0.x\n",
      "jump #\n", "@buf 1 1, 2, 3\nnop\n", "ldg.a.u32 r0.x, g[r1.x+(r2.x<<2)], 1\n",
   };
   for (const char *t : bad) {
      Parsed p(t, 7);
      EXPECT_EQ(p.ir, nullptr) << t;
   }
   /* truncations and byte mutations of a valid text never crash */
   std::string good = "@localsize 1, 1, 1\n(sy)mov.u32u32 r0.x, 0x10\nadd.f r0.y, (neg)r0.x, h(2)\n"
                      "sam.3d (f32)(xyzw)r1.x, r0.z, s#1, t#2\nstg.u32 g[r0.x+4], r1.x, 1\nl0:\nbr !p0.x, #l0\nend\n";
   {
      Parsed p(good);
      ASSERT_NE(p.ir, nullptr);
   }
   std::mt19937 rng(7);
   for (size_t n = 0; n < good.size(); n += 3)
      Parsed p(good.substr(0, n));
   for (int k = 0; k < 300; k++) {
      std::string t = good;
      for (int m = 0; m < 3; m++)
         t[rng() % t.size()] = (char)(rng() % 128);
      Parsed p(t);
   }
}

} // namespace
