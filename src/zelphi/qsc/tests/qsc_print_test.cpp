/*
 * Compares the text the IR printer gives for hand-built instructions and blocks with exact
 * strings, and checks the type helpers and the log output beside it. Most tests build instructions
 * in a QscFixture, number them with qsc_count_instructions, print the whole block and strip the
 * colours before comparing. Single instructions are found in that text by their number, so the
 * numbering has to come after the last instruction is built. The logging test swaps the
 * process-wide Android logger for one that appends to a shared string, and puts the default back
 * at its end.
 */
#include "qsc_test_util.h"

#include <android/log.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "zelphi/qsc/isa.h"
#include "zelphi/qsc/qsc_assert.h"
#include "zelphi/qsc/qsc_encode.h"

namespace qsc_print_test {

namespace {

// Removes the escape sequences that set colours, so "\x1b[0;34mssa_1\x1b[0m" becomes "ssa_1".
std::string strip_colours(const std::string &s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

// A block and the fixed name that stands for its printed id, so expected text does not depend on
// how ids are given out.
struct Named {
   qsc_block *block;
   const char *name;
};

/* Text of every block, colours stripped and block ids replaced by names. */
std::string program_text(qsc_ir *ir, std::initializer_list<Named> names)
{
   std::string all;
   qsc_foreach_block (b, &ir->blocks) {
      // The printer hands over a malloc'd string, which the caller frees.
      char *t = qsc_block_print_text(b);
      all += t;
      free(t);
   }
   all = strip_colours(all);
   // The word boundary at the end of the pattern keeps block1 from matching inside block10. A name
   // already put in, such as blockA, has no digit after "block", so a later round leaves it alone.
   for (const Named &n : names)
      all = std::regex_replace(all, std::regex("block" + std::to_string(qsc_block_id(n.block)) + "\\b"),
                               n.name);
   return all;
}

// Returns the line without its leading tab and newline, for example "0007:000: \tnop", or an empty
// string when the number is not found. The instruction's ip must be current, which means
// qsc_count_instructions has run since the last one was added.
std::string instr_text(qsc_instr *i)
{
   /* The instruction's line in its block's text. */
   char *t = qsc_block_print_text(i->block);
   std::string s = strip_colours(t);
   free(t);
   // Pads the number to four digits as the printer does: 7 gets three zeros and becomes "\t0007:".
   // The min keeps the unsigned subtraction from wrapping when a number has more than four digits.
   std::string key = "\t" + std::string(4 - std::min<size_t>(4, std::to_string(i->ip).size()), '0') +
                     std::to_string(i->ip) + ":";
   // The first match is the instruction itself; the keeps list, which can repeat the line, comes
   // at the end of the block.
   size_t at = s.find(key);
   if (at == std::string::npos)
      return "";
   size_t end = s.find('\n', at);
   return s.substr(at + 1, end - at - 1);
}

/* A small fragment-like program built with the builders. */
TEST(QscPrint, GoldenProgram)
{
   QscFixture f;
   qsc_block *entry = f.block, *exit = f.add_block();
   qsc_instr_builder b = qsc_builder_at(qsc_after_block(entry));

   qsc_instr *in = qsc_build_instr(&b, OPC_META_INPUT, 1, 0);
   // An SSA destination without a register number prints as its ssa name alone.
   qsc_dst_create(in, QSC_REGID_INVALID, QSC_REG_SSA)->instr = in;
   in->input.sysval = QSC_SYSVAL_NONE;
   f.ir->inputs_count = 0;
   // 0x3f800000 is 1.0f; the printer shows an immediate as float, integer and hex. Building it
   // before the add makes it instruction 2, though the collect below takes it second.
   qsc_instr *one = create_immed_typed_shared(&b, 0x3f800000, QSC_TYPE_F32);

   qsc_instr *add = qsc_build_instr(&b, OPC_ADD_F, 1, 2);
   qsc_dst_create(add, QSC_REGID_INVALID, QSC_REG_SSA)->instr = add;
   qsc_reg *s0 = qsc_src_create(add, QSC_REGID_INVALID, QSC_REG_SSA | QSC_REG_FNEG);
   s0->def = in->dsts[0];
   // Register 2, component 1 of the constant file, printed as c2.y.
   qsc_src_create(add, QSC_REG_NUM(2, 1), QSC_REG_CONST);
   // Set once on the instruction, but the text shows (sat) both before the name and before the
   // destination.
   add->flags |= QSC_INSTR_SAT;

   qsc_instr *xy_in[] = {add, one};
   qsc_instr *xy = qsc_create_collect(&b, xy_in, 2);

   qsc_instr *sam = qsc_build_instr(&b, OPC_SAM, 1, 1);
   qsc_dst_create(sam, QSC_REGID_INVALID, QSC_REG_SSA)->instr = sam;
   // Components x and z only: the mask 0x5 prints as (xz).
   sam->dsts[0]->wrmask = 0b0101;
   qsc_src_create(sam, QSC_REGID_INVALID, QSC_REG_SSA)->def = xy->dsts[0];
   sam->srcs[0]->wrmask = 0x3;
   sam->cat5.type = QSC_TYPE_F32;
   sam->cat5.samp = 1;
   sam->cat5.tex = 2;
   sam->flags |= QSC_INSTR_SY;

   qsc_instr *comps[4] = {};
   // Makes splits at offsets 0, 1 and 2, but the array receives only the components in the write
   // mask 0b0101. comps[1] is therefore the split at offset 2, ssa_8, as the source of the cov
   // below shows.
   qsc_split_dest(&b, comps, sam, 0, 3);
   qsc_instr *half = qsc_MOV(&b, comps[1], QSC_TYPE_F32);
   // A mov whose two types differ prints as cov. The destination needs the half flag as well,
   // which gives the h of hssa_9.
   half->cat1.to_type = QSC_TYPE_F16;
   half->dsts[0]->flags |= QSC_REG_HALF;

   // The offset 300 is stored in two parts: 256 goes through a half mov into a1 (r61.y) and the
   // remaining 44 is the immediate. This one call adds four instructions, 10 to 13, and the stc
   // also appears in the block's keeps list.
   qsc_store_const(f.variant, &b, comps[0], 300);

   qsc_instr *br = qsc_build_instr(&b, OPC_BR, 0, 1);
   qsc_src_create(br, QSC_REG_NUM(62, 0), QSC_REG_PREDICATE);
   br->cat0.invert_first = 1;
   br->cat0.target = exit;
   // The logical edge is set from both sides by hand, while one call links both sides of the
   // physical edge. The printer lists the two kinds separately, so both have to be there.
   entry->succs[0] = exit;
   qsc_block_add_predecessor(exit, entry);
   qsc_block_link_physical(entry, exit);

   qsc_instr *end = qsc_instr_create_at_end(exit, OPC_END, 0, 1);
   qsc_src_create(end, QSC_REG_NUM(0, 0), 0);
   // The instruction is given a pointer to this array; being static, it outlives every use. The 3
   // prints in parentheses after the source.
   static uint32_t out_index[] = {3};
   end->end.output_index = out_index;
   // A dependency without a data operand, printed as false-deps after the sources.
   qsc_instr_add_dep(end, half);
   exit->reconverges = true;

   // Numbers run on across blocks: 1 to 14 in the first, 15 for the end instruction in the second.
   qsc_count_instructions(f.ir);
   EXPECT_EQ(program_text(f.ir, {{entry, "blockA"}, {exit, "blockB"}}),
             "blockA {\n"
             "\t0001:000: \t_meta:in ssa_1\n"
             "\t0002:000: \tmov.f32f32 ssa_2, imm[1.000000,1065353216,0x3f800000]\n"
             "\t0003:000: \t(sat)add.f (sat)ssa_3, (neg)ssa_1, c2.y\n"
             "\t0004:000: \t_meta:collect ssa_4 (wrmask=0x3), ssa_3, ssa_2\n"
             "\t0005:000: \t(sy)sam (f32)(xz)ssa_5 (wrmask=0x5), ssa_4 (wrmask=0x3), s#1, t#2\n"
             "\t0006:000: \t_meta:split ssa_6, ssa_5 (wrmask=0x5), off=0\n"
             "\t0007:000: \t_meta:split ssa_7, ssa_5 (wrmask=0x5), off=1\n"
             "\t0008:000: \t_meta:split ssa_8, ssa_5 (wrmask=0x5), off=2\n"
             "\t0009:000: \tcov.f32f16 hssa_9, ssa_8\n"
             "\t0010:000: \tmov.u16u16 hssa_10, himm[0.000000,256,0x100]\n"
             "\t0011:000: \tmov.u16u16 hssa_11(r61.y), hssa_10\n"
             "\t0012:000: \tmov.u32u32 ssa_12, imm[0.000000,44,0x2c]\n"
             "\t0013:000: \tstc.a1en ssa_12, ssa_6, hssa_11(r61.y)\n"
             "\t0014:000: \tbr !pp0.x target=blockB\n"
             "\t/* keeps:\n"
             "\t\t0013:000: \tstc.a1en ssa_12, ssa_6, hssa_11(r61.y)\n"
             "\t */\n"
             "\t/* succs: blockB */\n"
             "\t/* physical succs: blockB */\n"
             "}\n"
             "(jp)blockB {\n"
             "\tpred: blockA\n"
             "\tphysical pred: blockA\n"
             "\t0015:000: \tend r0.x (3), false-deps:ssa_9\n"
             "\t/* keeps:\n"
             "\t */\n"
             "}\n");
}

// Looks at the raw text, since the helpers above strip what is tested here: SSA names in blue
// (34), assigned registers in red (31), constants and immediates in green (32).
TEST(QscPrint, Colours)
{
   QscFixture f;
   qsc_instr *one = f.value(7);
   qsc_instr *add = f.instr(OPC_ADD_U, 0, {QSC_REG_SSA, QSC_REG_CONST});
   // An SSA destination that also has a register prints both, as ssa_2(r1.z). The source below is
   // given the invalid number, so only its SSA name appears.
   add->dsts[0]->num = QSC_REG_NUM(1, 2);
   add->srcs[0]->def = one->dsts[0];
   add->srcs[0]->num = QSC_REGID_INVALID;
   char *t = qsc_block_print_text(f.block);
   std::string s = t;
   free(t);
   EXPECT_NE(s.find("mov.u32u32 \x1b[0;34mssa_1\x1b[0m, \x1b[0;32mimm[0.000000,7,0x7]\x1b[0m\n"), std::string::npos) << s;
   EXPECT_NE(s.find("add.u \x1b[0;34mssa_2\x1b[0m(\x1b[0;31mr1.z\x1b[0m), \x1b[0;34mssa_1\x1b[0m, "
                    "\x1b[0;32mc1.x\x1b[0m\n"),
             std::string::npos)
      << s;
}

// All cases build into one fixture, so the ssa numbers run on from case to case. A case added in
// the middle shifts the expected names of those after it.
TEST(QscPrint, InstructionForms)
{
   QscFixture f;
   struct Case {
      const char *what;
      // Called from the loop below and not while the table is made, so instructions are created in
      // table order.
      std::function<qsc_instr *()> build;
      const char *text;
   };
   const Case cases[] = {
      {"cov", [&] {
          qsc_instr *i = f.instr(OPC_MOV, QSC_REG_HALF, {0});
          i->cat1.from_type = QSC_TYPE_F32;
          i->cat1.to_type = QSC_TYPE_F16;
          i->cat1.rounding = QSC_ROUND_EVEN;
          return i;
       }, "cov.f32f16 (even)hssa_1, r0.x"},
      {"dead, prefixes and repeat", [&] {
          qsc_instr *i = f.instr(OPC_ADD_F, 0, {QSC_REG_FNEG | QSC_REG_FABS, QSC_REG_R | QSC_REG_FIRST_KILL});
          // The flags print in the printer's own order, whatever order they are combined in here,
          // with the repeat and nop counts between them.
          i->flags = QSC_INSTR_UNUSED | QSC_INSTR_SS | QSC_INSTR_JP | QSC_INSTR_EQ | QSC_INSTR_UL;
          i->repeat = 2;
          i->nop = 1;
          return i;
       }, "XXX: \t(ss)(jp)(rpt2)(nop1)(ul)(eq)add.f ssa_2, (absneg)r0.x, (kill)(r)r0.x"},
      {"unwritten destination", [&] {
          qsc_instr *i = f.instr(OPC_NOT_B, 0, {QSC_REG_BNOT});
          // With an empty write mask the destination is left out of the text, yet it still uses up
          // a number: this would be ssa_3, and the next case is ssa_4.
          i->dsts[0]->wrmask = 0;
          return i;
       }, "not.b (neg)r0.x"},
      {"compare", [&] {
          qsc_instr *i = f.instr(OPC_CMPS_S, 0, {QSC_REG_SHARED, QSC_REG_IMMED});
          i->cat2.cond = QSC_COND_GE;
          // The same 32 bits are printed three ways, and 3 read as a float rounds to 0.000000.
          i->srcs[1]->iim_val = 3;
          return i;
       }, "cmps.s.ge ssa_4, sr0.x, imm[0.000000,3,0x3]"},
      {"scan", [&] {
          qsc_instr *i = f.instr(OPC_SCAN_MACRO, 0, {});
          i->cat1.scan_op = QSC_REDUCE_OP_MAX_F;
          return i;
       }, "scan.macro.max.f ssa_5"},
      {"scan clusters keeps types", [&] {
          qsc_instr *i = f.instr(OPC_SCAN_CLUSTERS_MACRO, 0, {});
          i->cat1.scan_op = QSC_REDUCE_OP_ADD_U;
          i->cat1.from_type = i->cat1.to_type = QSC_TYPE_U32;
          return i;
       }, "scan_clusters.macro.add.u.u32u32 ssa_6"},
      {"ldc", [&] {
          qsc_instr *i = f.instr(OPC_LDC, 0, {0});
          i->cat6.comp_offset = 2;
          i->flags = QSC_INSTR_B | QSC_INSTR_U;
          i->cat6.base = 3;
          return i;
       }, "ldc.u.offset2.base3 ssa_7, r0.x"},
      {"shfl", [&] {
          qsc_instr *i = f.instr(OPC_SHFL, 0, {});
          i->cat6.shfl_mode = QSC_SHFL_RDOWN;
          i->cat6.type = QSC_TYPE_U32;
          return i;
       }, "shfl.rdown.u32 ssa_8"},
      {"bindless texture through a1", [&] {
          qsc_instr *i = f.instr(OPC_ISAM, 0, {});
          i->flags = QSC_INSTR_B | QSC_INSTR_A1EN | QSC_INSTR_V;
          i->cat5.desc_base = 1;
          i->cat5.type = QSC_TYPE_U32;
          i->cat5.samp = 4;
          i->dsts[0]->wrmask = 0xf;
          return i;
       }, "isam.v.a1en.base1 (u32)(xyzw)ssa_9 (wrmask=0xf), s#4"},
      {"brcst.active", [&] {
          qsc_instr *i = f.instr(OPC_BRCST_ACTIVE, 0, {});
          // The type is left unset, and type 0 is f16, hence the (f16) in the text.
          i->cat5.cluster = 4;
          return i;
       }, "brcst.active.w4 (f16)(x)ssa_10"},
      {"split", [&] {
          qsc_instr *i = f.instr(OPC_META_SPLIT, 0, {});
          i->split.off = 3;
          return i;
       }, "_meta:split ssa_11, off=3"},
      {"raw", [&] { return f.instr(OPC_META_RAW, 0, {}); }, "_meta:1031 ssa_12"},
      {"alias group", [&] {
          // Each FIRST_ALIAS flag opens a new brace group, so the three sources print as a group
          // of two and a group of one.
          qsc_instr *i = f.instr(OPC_ALIAS, QSC_REG_ALIAS,
                                 {QSC_REG_ALIAS | QSC_REG_FIRST_ALIAS | QSC_REG_HALF, QSC_REG_ALIAS,
                                  QSC_REG_ALIAS | QSC_REG_FIRST_ALIAS});
          i->cat7.alias_scope = QSC_ALIAS_TEX;
          i->cat7.alias_float_type = true;
          i->cat7.alias_table_size_minus_one = 1;
          return i;
       }, "alias.tex.f16.1 @ssa_13, @{hr0.x, r0.x}, @{r0.x}"},
      {"array, relative and predicate operands", [&] {
          qsc_instr *i = f.instr(OPC_MOV, 0, {QSC_REG_ARRAY | QSC_REG_SSA, QSC_REG_RELATIV | QSC_REG_CONST,
                                              QSC_REG_RELATIV, QSC_REG_PREDICATE, QSC_REG_RT});
          i->cat1.from_type = i->cat1.to_type = QSC_TYPE_U32;
          // Id 2, offset -1 and base register 8, which is r2.x since each register has four
          // components. The source has no def, so the text starts with undef.
          i->srcs[0]->array = {2, -1, 8};
          i->srcs[0]->size = 4;
          i->srcs[1]->array.offset = 5;
          i->srcs[2]->array.offset = -3;
          i->srcs[2]->size = 2;
          i->srcs[3]->num = QSC_REG_NUM(62, 1);
          i->srcs[3]->wrmask = 3;
          i->srcs[4]->num = QSC_REG_NUM(1, 3);
          i->cat1.r0 = 1;
          return i;
       }, "mov.u32u32 ssa_14, undef:arr[id=2, offset=-1, size=4](r2.x), c<a0.x + 5>, r<a0.x + -3> (2), "
          "pp0.y (wrmask=0x3), rt1.w, 1, 0"},
      {"tied and marks", [&] {
          qsc_instr *i = f.instr(OPC_MAD_U24, QSC_REG_EARLY_CLOBBER | QSC_REG_UNUSED, {QSC_REG_LAST_USE, QSC_REG_UNIFORM, QSC_REG_DUMMY});
          // The tie is recorded on both registers, and each of them prints its own (tied).
          i->dsts[0]->tied = i->srcs[0];
          i->srcs[0]->tied = i->dsts[0];
          i->dsts[0]->subname = 7;
          return i;
       }, "mad.u24 (unused)(early_clobber)(tied)ssa_15:7, (last)(tied)r0.x, ur0.x, (dummy)r0.x"},
      {"push constants", [&] {
          qsc_instr *i = f.instr(OPC_PUSH_CONSTS_LOAD_MACRO, 0, {});
          // The fields are in the order source offset, source size, destination offset; the text
          // puts the destination first.
          i->push_consts = {1, 2, 3};
          return i;
       }, "push_consts_load.macro ssa_16 dst_offset=3, src_offset = 1, src_size = 2"},
      {"untabled names", [&] { return f.instr(OPC_SLEEP, 0, {}); }, "sleep ssa_17"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      qsc_instr *i = c.build();
      // Renumbers after every build, because instr_text finds the new instruction by its number.
      qsc_count_instructions(f.ir);
      std::string line = instr_text(i);
      // The first tab separates the number columns from the instruction. An empty result from
      // instr_text has no tab and stops the test here.
      size_t tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos);
      std::string got = line.substr(tab + 1);
      // A dead instruction shows XXX in the second column, so the comparison starts after the
      // first colon to take that in.
      if (i->flags & QSC_INSTR_UNUSED)
         got = line.substr(line.find(':') + 1);
      EXPECT_EQ(got, c.text);
   }
}

/* The bindless a1.x form holds one number, the sampler on generation 6 and
 * the texture later: the printer names the one the word holds, as the
 * disassembler reads it back. */
TEST(QscPrint, BindlessA1FormNamesTheEncodedNumber)
{
   for (unsigned gen : {6u, 7u, 8u}) {
      SCOPED_TRACE(gen);
      QscFixture f(gen);
      qsc_instr *i = f.instr(OPC_SAM, 0, {0});
      i->flags = QSC_INSTR_B | QSC_INSTR_A1EN;
      i->cat5.type = QSC_TYPE_F32;
      i->dsts[0]->wrmask = 0xf;
      // Register 4 is r1.x; the encoder further down works on this same instruction.
      i->dsts[0]->num = 4;
      const std::string number = gen == 6 ? "s#5" : "t#5";
      (gen == 6 ? i->cat5.samp : i->cat5.tex) = 5;
      qsc_count_instructions(f.ir);
      const std::string line = instr_text(i);
      EXPECT_NE(line.find(", " + number), std::string::npos) << line;
      // The other prefix must not appear at all, so a printer that named both numbers would fail.
      EXPECT_EQ(line.find(gen == 6 ? "t#" : "s#"), std::string::npos) << line;
      uint64_t w = 0;
      std::string err;
      // The encoder and the disassembler take the generation times 100, for example 600 for
      // generation 6.
      ASSERT_TRUE(qsc_isa_encode_instr(gen * 100, i, &w, &err)) << err;
      const std::string text = qsc_isa_disasm_to_string(&w, 1, gen * 100);
      EXPECT_NE(text.find(", " + number + ", a1.x"), std::string::npos) << text;
   }
}

// At namespace scope because the logger is a plain function and has no other way to hand its text
// to the test.
std::string captured;
// Writes one "priority|tag|message" line for each log call, so a test can tell separate calls
// apart.
void capture(const __android_logger_data *data, const char *msg)
{
   captured += std::to_string(data->priority) + "|" + data->tag + "|" + msg + "\n";
}

TEST(QscPrint, PrintLogsEachLine)
{
   if (getenv("ZUNA_LOG"))
      GTEST_SKIP() << "a log sink is chosen by the environment";
   // This replaces the logger for the whole process, so the last line of the test has to set the
   // default again for later tests.
   __android_log_set_logger(capture);
   __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
   captured.clear();
   QscFixture f;
   qsc_instr_create_at_end(f.block, OPC_NOP, 0, 0);
   qsc_print(f.ir);
   // Every expected line below carries this prefix, which shows that each was logged by a call of
   // its own.
   std::string expect = std::to_string(ANDROID_LOG_INFO) + "|ZUNA|";
   EXPECT_NE(captured.find(expect + "block"), std::string::npos) << captured;
   EXPECT_NE(captured.find(expect + "\t0000:000: \tnop\n"), std::string::npos) << captured;
   EXPECT_NE(captured.find(expect + "}\n"), std::string::npos) << captured;

   /* A failed check logs and fails the compile through the recovery point. */
   captured.clear();
   // Clears the recorded failure, so that qsc_assert_failed below reports only what happens from
   // here on.
   qsc_assert_reset();
   struct qsc_assert_recovery r;
   volatile bool recovered = false;
   qsc_assert_push(&r);
   // setjmp returns 0 at first; the failed check then jumps back here with a nonzero value, and
   // the else branch runs.
   if (setjmp(r.env) == 0) {
      // Valid types are 0 to 7, so 8 is the first value the check rejects. The jump skips the pop
      // on the next line, which is there for a normal return.
      qsc_type_size(8);
      qsc_assert_pop(&r);
   } else {
      recovered = true;
   }
   EXPECT_TRUE(recovered);
   EXPECT_TRUE(qsc_assert_failed());
   EXPECT_NE(captured.find(std::to_string(ANDROID_LOG_ERROR) + "|ZUNA|"), std::string::npos);
   EXPECT_NE(captured.find("Assertion `type < QSC_TYPE_COUNT' failed."), std::string::npos) << captured;

   /* Without one the check records the failure and returns. */
   qsc_assert_reset();
   // With no recovery point the caller gets a size of 0 and goes on, so the recorded failure is
   // the only sign.
   EXPECT_EQ(qsc_type_size(9), 0u);
   EXPECT_TRUE(qsc_assert_failed());
   EXPECT_EQ(qsc_type_size(QSC_TYPE_U8), 8u);
   __android_log_set_logger(__android_log_stderr_logger); /* the host default */
}

TEST(QscPrint, TypesAndNames)
{
   // Both tables are indexed by type number, so they also fix the order of the enum.
   const unsigned bits[] = {16, 32, 16, 32, 16, 32, 8, 32};
   const char *names[] = {"f16", "f32", "u16", "u32", "s16", "s32", "u8", "u8_32"};
   for (uint32_t t = 0; t < QSC_TYPE_COUNT; t++) {
      EXPECT_EQ(qsc_type_size(t), bits[t]);
      EXPECT_STREQ(qsc_type_name(t), names[t]);
      // Either arm comes to 32: a full type is 32 bits wide whatever type it is made from.
      EXPECT_EQ(qsc_type_size(qsc_full_type(t)), t == QSC_TYPE_U8_32 || t == QSC_TYPE_U8 ? 32u : std::max(bits[t], 32u));
   }
   // The two 8-bit types differ here: u8_32 narrows to u16, while u8 stays as it is.
   EXPECT_EQ(qsc_half_type(QSC_TYPE_U8_32), (uint32_t)QSC_TYPE_U16);
   EXPECT_EQ(qsc_half_type(QSC_TYPE_U8), (uint32_t)QSC_TYPE_U8);
   EXPECT_TRUE(qsc_type_is_half(QSC_TYPE_S16));
   // Half does not simply mean narrower than 32 bits: u8 has 8 and does not count as half.
   EXPECT_FALSE(qsc_type_is_half(QSC_TYPE_U8));
}

} // namespace

} // namespace qsc_print_test
