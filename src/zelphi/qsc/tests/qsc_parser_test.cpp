/* The assembler: header lines, labels, immediates and bad input. */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "qsc_test_util.h"
#include "zelphi/qsc/isa.h"
#include "zelphi/qsc/qsc_encode.h"
#include "zelphi/qsc/qsc_parser.h"

namespace qsc_parser_test {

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

/* Forms the assembler once got wrong, word for word, and the words'
 * disassembly, which must give the text back (the canonical spelling where
 * the text had another). The words were checked against the instruction
 * layouts: isam's inverted 1D flag is bit 18, img_bindless's match mode bit
 * 50 (sad 0, ssd 1), a signed 16-bit immediate is its low 16 bits. */
TEST(QscParser, FormsAssembleToTheirWords)
{
   struct Case {
      unsigned gen;
      const char *text;
      uint64_t word;
      const char *printed; /* null: the text itself */
   } const cases[] = {
      {7, "isam (f32)(x)r0.x, r1.x, s#0, t#3", 0xa000110006040009ull, nullptr},
      {7, "isam.1d (f32)(x)r0.x, r1.x, s#0, t#3", 0xa000110006000009ull, nullptr},
      {6, "isam (f32)(x)r0.x, r1.x+7, s#1, t#2", 0xa020110004240e09ull, nullptr},
      {6, "img_bindless.sad.s2en.nonuniform.base1 (f32)(x)r0.x, r1.x, r2.x, r3.x", 0xa758910041801009ull, nullptr},
      {6, "img_bindless.ssd.s2en.nonuniform.base1 (f32)(x)r0.x, r1.x, r2.x, r3.x", 0xa75c910041801009ull, nullptr},
      {6, "ldg.a.f32 r0.x, g[r1.x+((r3.x+1)<<2)], 1", 0xc002000001c10219ull, nullptr},
      {6, "ldg.a.f32 r0.x, g[r1.x+(((r3.x<<1)+1)<<2)], 1", 0xc002000001c11219ull, nullptr},
      {6, "stg.a.u32 g[r1.x+(((r3.x<<1)+1)<<2)], r2.x, 1", 0xc0d6090c01801210ull, nullptr},
      {6, "mov.s16s16 hr1.x, -5", 0x205100040000fffbull, nullptr},
      {6, "cov.s16s32 r1.x, -5", 0x205140040000fffbull, nullptr},
      {6, "ldib.b.typed.2d.u32.4.uniform r2.x, r1.x, r0.w", 0xc02606080461ba40ull, nullptr},
      {6, "ldib.b.untyped.1d.u32.1.imm r2.x, r1.x+3, 5", 0xc0e60a0804e18000ull, nullptr},
      {6, "stib.b.untyped.1d.u32.1.imm r2.x, r1.x+3, 5", 0xc0e60a0804e74000ull, nullptr},
      {6, "stib.b.typed.1d.u16.1.uniform.base0 hr20.x, r8.z, r31.x", 0xc024f85022674940ull, nullptr},
      /* the disassembler puts the saturate flag of categories 2 to 4 before
       * the name; both spellings mean the same word */
      {6, "(sat)rcp r0.x, r1.x", 0x8010040000000004ull, nullptr},
      {6, "rcp (sat)r0.x, r1.x", 0x8010040000000004ull, "(sat)rcp r0.x, r1.x"},
      {6, "(sat)cmps.f.lt r0.x, r1.x, r2.x", 0x40b0040000080004ull, nullptr},
      {6, "mad.f32 (sat)r0.x, r1.x, r2.x, r3.x", 0x63840400000c0004ull, nullptr},
      /* the uniform predicate is a category-2 destination of number 244 up;
       * like p0 it is never half, whatever the sources */
      {7, "cmps.s.ne up0.x, h(1), hc0.x", 0x42a500f410002001ull, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      Parsed p(std::string(c.text) + "\n", c.gen);
      ASSERT_NE(p.ir, nullptr);
      auto is = p.instrs();
      ASSERT_EQ(is.size(), 1u);
      uint64_t w = 0;
      std::string why;
      ASSERT_TRUE(qsc_isa_encode_instr(c.gen * 100, is[0], &w, &why)) << why;
      EXPECT_EQ(w, c.word) << std::hex << w;
      EXPECT_EQ(qsc_isa_disasm_to_string(&w, 1, c.gen * 100), std::string(c.printed ? c.printed : c.text) + "\n");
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

} // namespace qsc_parser_test
