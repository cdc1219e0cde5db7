/* The instruction builders: the generated families (shared-destination rule,
 * and an encode/disassemble round trip naming each opcode), conversions,
 * immediates and the dot products on three device records. */
#include <android/log.h>
#include <stdlib.h>

#include <string>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "qsc_test_util.h"
#include "zelphi/qsc/isa.h"
#include "zelphi/qsc/qsc_builders_gen.h"
#include "zelphi/qsc/qsc_context.h"
#include "zelphi/qsc/qsc_encode.h"

namespace qsc_builders_test {

namespace {

// The log is shared by the whole file and appended to, so a test that searches it must clear it
// before each case, or a message from an earlier case could satisfy a later search.
std::string errors;
void capture(const __android_logger_data *data, const char *msg)
{
   // Lines of other priorities are dropped, so a search in the errors cannot be met by a warning.
   // The newline keeps neighbouring messages from running together into a false match.
   if (data->priority == ANDROID_LOG_ERROR)
      errors += std::string(msg) + "\n";
}

/* A context over the fixture's block without an IR clone (float controls
 * from a small IR shader). */
struct CtxFixture : QscFixture {
   // Holds pointers into the fixture (compiler, ir, variant, block) and to the shader of pb, so it
   // must not be used after the fixture is gone.
   qsc_context *ctx;
   pyr_builder pb;
   // The generation goes to the base fixture and also picks the boolean type: 5 and above use
   // 16-bit booleans, older ones 32-bit. The default of 6 therefore gives QSC_TYPE_U16.
   explicit CtxFixture(unsigned gen = 6, bool scalar_alu = false) : QscFixture(gen, scalar_alu)
   {
      // The type singleton is reference counted. It is taken before the shader is built and given
      // back last in the destructor, so the types outlive the shader that may refer to them.
      glsl_type_singleton_init_or_ref();
      pb = pyr_builder_init_simple_shader(ZUNA_SHADER_FRAGMENT, nullptr, "b");
      compiler.boolean_type = gen >= 5 ? QSC_TYPE_U16 : QSC_TYPE_U32;
      // The allocation is zeroed, so the fields not set below, the error flag among them, start at
      // zero. It has no ralloc parent, so the destructor has to free it by name.
      ctx = rzalloc(nullptr, qsc_context);
      ctx->compiler = &compiler;
      ctx->s = pb.shader;
      ctx->ir = ir;
      ctx->so = variant;
      ctx->block = block;
      // The cursor sits at the end of the block, so instructions land in the order they are built;
      // listing and the expected strings depend on that order.
      ctx->build = qsc_builder_at(qsc_after_block(block));
   }
   ~CtxFixture()
   {
      ralloc_free(ctx);
      ralloc_free(pb.shader);
      glsl_type_singleton_decref();
   }
   // Makes n immediates with the values 0 to n - 1 and links them into one repeat group. The local
   // array holds four and n is not checked, so n must be at most 4.
   qsc_instr_rpt group(unsigned n, uint32_t type = QSC_TYPE_U32, unsigned flags = 0)
   {
      qsc_instr *v[4];
      for (unsigned i = 0; i < n; i++) {
         v[i] = create_immed_typed_shared(&ctx->build, i, type);
         // The extra flags go on the destination alone; passing QSC_REG_SHARED gives a shared
         // result while the immediate source keeps the flags it was built with.
         v[i]->dsts[0]->flags |= flags;
      }
      return qsc_instr_create_rpt(v, n);
   }
   /* The instructions after the first `skip`, as "opcode from>to(round)". */
   std::string listing(size_t skip)
   {
      // Callers pass the number of source instructions they made themselves as skip, so the text
      // holds just what the tested builder added.
      std::string s;
      std::vector<qsc_instr *> all = block_instrs(block);
      for (size_t k = skip; k < all.size(); k++) {
         qsc_instr *i = all[k];
         if (!s.empty())
            s += ", ";
         s += i->opc == OPC_MOV ? "mov" : disasm_a3xx_instr_name(i->opc);
         // The cat1 types are read for moves alone, as other opcodes have no conversion to show.
         // Rounding is printed when it is not zero: "f32>f16(1)" has mode 1 and plain "f32>f16"
         // mode 0.
         if (i->opc == OPC_MOV) {
            s += std::string(" ") + qsc_type_name(i->cat1.from_type) + ">" + qsc_type_name(i->cat1.to_type);
            if (i->cat1.rounding)
               s += "(" + std::to_string(i->cat1.rounding) + ")";
         }
         // Reads the first destination without checking that there is one, so instructions with no
         // destination cannot be listed.
         if (i->dsts[0]->flags & QSC_REG_HALF)
            s += " h";
      }
      return s;
   }
};

TEST(QscBuilders, CreateCovCases)
{
   struct row {
      pyr_op op;
      unsigned bits;
      uint32_t src_type;
      uint32_t fc;
      // The order is step by step, not component by component: two components give both shl.b,
      // then both ashr.b, then both moves. The single mov that opens the 8-bit rows serves both
      // components, so a second one would fail the comparison.
      const char *expect;
   } rows[] = {
      {pyr_op_f2u8, 32, QSC_TYPE_F32, 0, "mov f32>u16 h, mov u16>u8 h"},
      {pyr_op_f2i8, 32, QSC_TYPE_F32, 0, "mov f32>s16 h, mov s16>u8 h"},
      {pyr_op_u2f32, 8, QSC_TYPE_U8, 0, "mov u8>u8 h, and.b h, and.b h, mov u16>f32, mov u16>f32"},
      /* a signed 8-bit value is sign-extended by shifts: u8 has no sign */
      {pyr_op_i2f32, 8, QSC_TYPE_U8, 0,
       "mov u16>u16 h, shl.b h, shl.b h, ashr.b h, ashr.b h, mov s16>f32, mov s16>f32"},
      {pyr_op_i2i32, 8, QSC_TYPE_U8, 0,
       "mov u16>u16 h, shl.b h, shl.b h, ashr.b h, ashr.b h, mov s16>s32, mov s16>s32"},
      {pyr_op_i2i16, 8, QSC_TYPE_U8, 0, "mov u16>u16 h, shl.b h, shl.b h, ashr.b h, ashr.b h"},
      {pyr_op_u2u32, 8, QSC_TYPE_U8, 0, "mov u8>u8 h, and.b, and.b"},
      {pyr_op_u2u16, 8, QSC_TYPE_U8, 0, "mov u8>u8 h, and.b h, and.b h"},
      {pyr_op_i2i32, 32, QSC_TYPE_S32, 0, ""},
      {pyr_op_b2f32, 16, QSC_TYPE_U16, 0, "mov u16>f32, mov u16>f32"},
      {pyr_op_f2f16, 32, QSC_TYPE_F32, PYR_FC_ROUND_TO_ZERO_16, "mov f32>f16 h, mov f32>f16 h"},
      {pyr_op_f2f16_rtne, 32, QSC_TYPE_F32, PYR_FC_ROUND_TO_ZERO_16, "mov f32>f16(1) h, mov f32>f16(1) h"},
      {pyr_op_f2f16, 32, QSC_TYPE_F32, PYR_FC_ROUND_NEAREST_16, "mov f32>f16(1) h, mov f32>f16(1) h"},
      {pyr_op_f2f32, 16, QSC_TYPE_F16, PYR_FC_ROUND_NEAREST_16, "mov f16>f32, mov f16>f32"},
      {pyr_op_i2f16, 32, QSC_TYPE_S32, PYR_FC_ROUND_NEAREST_16 | PYR_FC_ROUND_TO_ZERO_16,
       "mov s32>f16 h, mov s32>f16 h"},
   };
   for (const row &r : rows) {
      CtxFixture f(6);
      // Must be set before the conversion, which picks the rounding from it: the two plain f2f16
      // rows differ in this value alone and expect mode 0 and mode 1. The rtne opcode gets mode 1
      // even when the shader asks for rounding to zero.
      f.pb.shader->info.float_controls_execution_mode = r.fc;
      // The float to 8-bit rows use one component, so their text shows the two-step chain through
      // 16 bits once. The other rows use two, which also exercises the grouping.
      const unsigned n = r.op == pyr_op_f2u8 || r.op == pyr_op_f2i8 ? 1 : 2;
      qsc_instr_rpt src = f.group(n, r.src_type);
      qsc_instr_rpt out = create_cov(f.ctx, n, src, r.bits, r.op);
      EXPECT_FALSE(f.ctx->error);
      const std::string got = f.listing(n);
      EXPECT_EQ(got, r.expect) << pyr_op_infos[r.op].name;
      ASSERT_EQ(out.n, n);
      // An empty expectation means the conversion changes nothing: the source instruction itself
      // must come back, not a copy of it.
      if (!*r.expect) {
         EXPECT_EQ(out.instrs[0], src.instrs[0]);
         continue;
      }
      /* results are one group in component order, unless a single member */
      if (n > 1) {
         EXPECT_TRUE(qsc_instr_is_first_rpt(out.instrs[0]));
         EXPECT_EQ(out.instrs[0]->rpt_next, out.instrs[1]);
      }
   }
}

TEST(QscBuilders, CreateCovErrors)
{
   if (getenv("ZUNA_LOG"))
      GTEST_SKIP() << "a log sink is chosen by the environment";
   // The logger is global to the process and is put back after the loop. The checks in between are
   // EXPECT and not ASSERT, since an early return would leave capture installed for the tests that
   // follow.
   __android_log_set_logger(capture);
   struct {
      pyr_op op;
      unsigned bits;
      std::string message;
   } rows[] = {{pyr_op_f2f32, 8, "invalid src bit size: 8"},
               {pyr_op_i2i32, 64, "invalid src bit size: 64"},
               {pyr_op_fadd, 32, "invalid conversion op: " + std::to_string((unsigned)pyr_op_fadd)}};
   for (auto &r : rows) {
      errors.clear();
      // A new fixture for each row, because the error flag checked below would otherwise still be
      // set from the row before.
      CtxFixture f;
      qsc_instr_rpt out = create_cov(f.ctx, 1, f.group(1), r.bits, r.op);
      EXPECT_TRUE(f.ctx->error);
      // A failed conversion returns an empty group, so a caller must look at n or the error flag
      // before it touches instrs[0].
      EXPECT_EQ(out.n, 0u);
      EXPECT_NE(errors.find(r.message), std::string::npos) << errors;
   }
   __android_log_set_logger(__android_log_stderr_logger);
}

TEST(QscBuilders, SharedDestinationRule)
{
   CtxFixture f;
   qsc_instr_rpt sh = f.group(1, QSC_TYPE_U32, QSC_REG_SHARED), plain = f.group(1);
   for (const qsc_builder_family &fam : qsc_builder_families) {
      // All operands are shared, the one input for which the "all sources" rule can give a shared
      // result; a family that still gets a plain destination does so by its own rule.
      qsc_instr *srcs[3] = {sh.instrs[0], sh.instrs[0], sh.instrs[0]};
      qsc_instr *i = qsc_build_one(&f.ctx->build, fam.opc, 1, fam.nsrc, srcs, nullptr, fam.shared);
      // Families without a destination have no flag to check, and dsts[0] would not exist.
      if (!i->num_dsts)
         continue;
      // With no sources, "all sources are shared" would hold trivially, so the rule asks for at
      // least one: an ALL family with nsrc 0 stays plain, while an ALWAYS family is shared even
      // then.
      const bool expect = fam.shared == QSC_SHARED_ALWAYS || (fam.shared == QSC_SHARED_ALL && fam.nsrc);
      EXPECT_EQ((i->dsts[0]->flags & QSC_REG_SHARED) != 0, expect) << fam.name;
   }
   /* through the typed builders */
   EXPECT_FALSE(qsc_ADD_F_rpt(&f.ctx->build, 1, sh, 0, plain, 0).instrs[0]->dsts[0]->flags & QSC_REG_SHARED);
   // One plain operand, in the check before, is enough to make the result plain; here both are
   // shared. The MAD below stays plain although its three operands are all shared.
   EXPECT_TRUE(qsc_ADD_F_rpt(&f.ctx->build, 1, sh, 0, sh, 0).instrs[0]->dsts[0]->flags & QSC_REG_SHARED);
   EXPECT_FALSE(qsc_MAD_F32_rpt(&f.ctx->build, 1, sh, 0, sh, 0, sh, 0).instrs[0]->dsts[0]->flags & QSC_REG_SHARED);
   qsc_instr *ballot = qsc_BALLOT_MACRO(&f.ctx->build, plain.instrs[0], 2);
   EXPECT_TRUE(ballot->dsts[0]->flags & QSC_REG_SHARED);
   // Two components give a write mask with the two low bits set, (1 << 2) - 1 = 3.
   EXPECT_EQ(ballot->dsts[0]->wrmask, 3);
   /* per-operand modifiers go to that operand only */
   qsc_instr *neg = qsc_ADD_F_rpt(&f.ctx->build, 1, plain, QSC_REG_FNEG, plain, 0).instrs[0];
   EXPECT_EQ(neg->srcs[0]->flags & QSC_REG_MODIFIERS, QSC_REG_FNEG);
   EXPECT_EQ(neg->srcs[1]->flags & QSC_REG_MODIFIERS, 0u);
}

TEST(QscBuilders, FamiliesEncodeAndDisassembleAsTheirOpcode)
{
   for (unsigned gen : {6u, 7u}) {
      for (const qsc_builder_family &fam : qsc_builder_families) {
         const std::string name = fam.name;
         if (name.find("_MACRO") != std::string::npos)
            continue; /* expanded before encoding */
         CtxFixture f(gen);
         qsc_instr_rpt v = f.group(3);
         qsc_instr *i = qsc_build_one(&f.ctx->build, fam.opc, 1, fam.nsrc, v.instrs, nullptr, fam.shared);
         if (qsc_opc_cat(fam.opc) == 6) {
            i->cat6.comp_offset = 2; /* two dimensions, two components */
            i->cat6.immed = 2;
         }
         // Has to come before the allocation below: assigning the flags also clears QSC_REG_SSA,
         // so the source loop skips this operand and does not give the immediate a register
         // number.
         if (fam.opc == OPC_BARY_F) {
            i->srcs[0]->flags = QSC_REG_IMMED;
            i->srcs[0]->uim_val = 2;
         }
         /* allocate: the destination r0.x, sources r1.x, r2.x, r3.x */
         for (unsigned d = 0; d < i->num_dsts; d++) {
            i->dsts[d]->flags &= ~QSC_REG_SSA;
            i->dsts[d]->num = 0;
         }
         for (unsigned s = 0; s < i->num_srcs; s++) {
            if (!(i->srcs[s]->flags & QSC_REG_SSA))
               continue;
            i->srcs[s]->flags &= ~QSC_REG_SSA;
            // Register numbers count components, four to a register: source 0 gets 4 (r1.x),
            // source 1 gets 8 (r2.x) and source 2 gets 12 (r3.x).
            i->srcs[s]->num = (uint16_t)(4 * (s + 1));
         }
         uint64_t word = 0;
         std::string why;
         // The encoder and the disassembler take a GPU number, so generation 6 becomes 600. The
         // check is an ASSERT because after a failure there is no word worth decoding.
         ASSERT_TRUE(qsc_isa_encode_instr(gen * 100, i, &word, &why)) << name << ": " << why;
         const std::string text = qsc_isa_disasm_to_string(&word, 1, gen * 100);
         /* demote is the kill encoding on these generations */
         const std::string op = fam.opc == OPC_DEMOTE ? "kill" : disasm_a3xx_instr_name(fam.opc);
         EXPECT_NE(text.find(op), std::string::npos) << name << " on " << gen << ": " << text;
         EXPECT_NE(isa_find_instruction(word, gen * 100), nullptr) << name;
      }
   }
}

TEST(QscBuilders, ImmediatesAndUniforms)
{
   CtxFixture f;
   qsc_instr_rpt g = create_immed_shared_rpt(&f.ctx->build, 3, 0x1234, true);
   ASSERT_EQ(g.n, 3u);
   // One immediate stands in for all three components, so the entries are the same instruction and
   // the block grows by one. As it is repeated by reference it is not a repeat group, and the
   // entry after the last component is null.
   EXPECT_EQ(g.instrs[0], g.instrs[1]);
   EXPECT_EQ(g.instrs[0], g.instrs[2]);
   EXPECT_EQ(g.instrs[3], nullptr);
   EXPECT_FALSE(qsc_instr_is_rpt(g.instrs[0]));
   EXPECT_EQ(block_instrs(f.block).size(), 1u);
   EXPECT_TRUE(g.instrs[0]->dsts[0]->flags & QSC_REG_SHARED);
   EXPECT_EQ(g.instrs[0]->srcs[0]->uim_val, 0x1234u);
   qsc_instr_rpt h = create_immed_typed_shared_rpt(&f.ctx->build, 2, 7, QSC_TYPE_F16, false);
   // A 16-bit type has to mark both ends of the move as half, the destination and the immediate
   // source.
   EXPECT_TRUE(h.instrs[0]->dsts[0]->flags & QSC_REG_HALF);
   EXPECT_TRUE(h.instrs[0]->srcs[0]->flags & QSC_REG_HALF);
   qsc_instr *u = create_uniform(&f.ctx->build, 13);
   EXPECT_TRUE(u->srcs[0]->flags & QSC_REG_CONST);
   EXPECT_EQ(u->srcs[0]->num, 13);
   EXPECT_EQ(u->cat1.from_type, QSC_TYPE_F32);

   /* shift amounts follow the shifted value's size */
   qsc_instr_rpt amounts = f.group(2);
   // Amounts that are already 32-bit come back untouched for a 32-bit value; 8 and 16 bits add
   // conversions to U8 and U16, which form a group of their own.
   EXPECT_EQ(resize_shift_amount(f.ctx, 2, amounts, 32).instrs[0], amounts.instrs[0]);
   qsc_instr_rpt b8 = resize_shift_amount(f.ctx, 2, amounts, 8);
   EXPECT_EQ(b8.instrs[1]->cat1.to_type, QSC_TYPE_U8);
   EXPECT_TRUE(qsc_instr_is_first_rpt(b8.instrs[0]));
   EXPECT_EQ(resize_shift_amount(f.ctx, 2, amounts, 16).instrs[0]->cat1.to_type, QSC_TYPE_U16);
}

TEST(QscBuilders, MovHalfSharedQuirk)
{
   CtxFixture f(7, false);
   f.info.mov_half_shared_quirk = true;
   qsc_instr_rpt half = f.group(1, QSC_TYPE_U16, QSC_REG_SHARED), full = f.group(1, QSC_TYPE_U32, QSC_REG_SHARED);
   qsc_instr *mov = qsc_MOV(&f.ctx->build, full.instrs[0], QSC_TYPE_U32);
   // A full-register source does not trigger the quirk, so the same move comes back.
   EXPECT_EQ(apply_mov_half_shared_quirk(f.ctx, full.instrs[0], mov), mov);
   qsc_instr *hmov = qsc_MOV(&f.ctx->build, half.instrs[0], QSC_TYPE_U16);
   qsc_instr *r = apply_mov_half_shared_quirk(f.ctx, half.instrs[0], hmov);
   // For a half shared source a second move is added that reads the first and widens it to U32.
   // The caller must use the returned instruction, not the one it passed in.
   ASSERT_NE(r, hmov);
   EXPECT_EQ(r->cat1.to_type, QSC_TYPE_U32);
   EXPECT_EQ(qsc_ssa_src_instr(r->srcs[0]), hmov);
   EXPECT_FALSE(r->dsts[0]->flags & QSC_REG_SHARED); /* no scalar ALU */
   // The flag is read at each call, so the same context and the same half move now pass through
   // unchanged.
   f.info.mov_half_shared_quirk = false;
   EXPECT_EQ(apply_mov_half_shared_quirk(f.ctx, half.instrs[0], hmov), hmov);
}

/* The dot products as "opcode(signedness,pack)[sat]" lists on three devices. */
TEST(QscBuilders, DotProductsOnThreeDevices)
{
   struct row {
      pyr_op op;
      // The expected text for devices 0, 1 and 2. A dp2acc device needs two steps per product,
      // with pack 0 and then 1. Where the product cannot saturate by itself, as in the udot rows,
      // a separate saturating add follows it.
      const char *compliant, *dp4, *dp2;
   } rows[] = {
      {pyr_op_udot_4x8_uadd, "dp4acc(0,0)", "dp4acc(0,0)", "dp2acc(0,0) dp2acc(0,1)"},
      {pyr_op_udot_4x8_uadd_sat, "dp4acc(0,0)sat", "mov dp4acc(0,0) add.u sat",
       "mov dp2acc(0,0) dp2acc(0,1) add.u sat"},
      {pyr_op_sdot_4x8_iadd, "dp4acc(1,1)", "dp4acc(1,0)", "dp2acc(1,0) dp2acc(1,1)"},
      {pyr_op_sdot_4x8_iadd_sat, "dp4acc(1,1)sat", "dp4acc(1,0)", "dp2acc(1,0) dp2acc(1,1)"},
      {pyr_op_sudot_4x8_iadd_sat, "dp4acc(1,0)sat", "dp4acc(1,0)sat", "mov dp2acc(1,0) dp2acc(1,1) add.s sat"},
   };
   for (const row &r : rows) {
      for (int dev = 0; dev < 3; dev++) {
         CtxFixture f(7);
         // Device 0 has the compliant dp4acc, device 1 a dp4acc that is not compliant, and device
         // 2 is driven through the dp2acc emitter. The test picks the emitter itself; the flags
         // steer what happens inside it.
         f.info.has_compliant_dp4acc = dev == 0;
         f.info.has_dp4acc = dev < 2;
         f.info.has_dp2acc = true;
         qsc_instr_rpt s = f.group(3);
         // Zeroed apart from the opcode, because the operands are handed over separately as
         // s.instrs.
         pyr_alu_instr alu = {};
         alu.op = r.op;
         qsc_instr *dst = nullptr;
         if (dev < 2)
            emit_alu_dot_4x8_as_dp4acc(f.ctx, &alu, &dst, s.instrs);
         else
            emit_alu_dot_4x8_as_dp2acc(f.ctx, &alu, &dst, s.instrs);
         std::string got;
         std::vector<qsc_instr *> all = block_instrs(f.block);
         // The first three instructions are the operands from group(3).
         for (size_t k = 3; k < all.size(); k++) {
            qsc_instr *i = all[k];
            if (!got.empty())
               got += " ";
            got += i->opc == OPC_MOV ? "mov" : disasm_a3xx_instr_name(i->opc);
            if (i->opc == OPC_DP4ACC || i->opc == OPC_DP2ACC)
               got += "(" + std::to_string(i->cat3.signedness) + "," + std::to_string(i->cat3.pack) + ")";
            if (i->flags & QSC_INSTR_SAT)
               got += i->opc == OPC_ADD_U || i->opc == OPC_ADD_S ? " sat" : "sat";
         }
         EXPECT_EQ(got, dev == 0 ? r.compliant : dev == 1 ? r.dp4 : r.dp2) << pyr_op_infos[r.op].name << " " << dev;
         // The result has to be the last instruction of the sequence; handing back an earlier step
         // would lose the second half of a dp2acc pair or the saturating add.
         EXPECT_EQ(dst, all.back());
      }
   }
}

TEST(QscBuilders, SatCompatibleAndUniqueUse)
{
   CtxFixture f;
   qsc_instr_rpt v = f.group(2);
   qsc_instr *add = qsc_ADD_F_rpt(&f.ctx->build, 1, v, 0, v, 0).instrs[0];
   qsc_instr *mad = qsc_MAD_F32_rpt(&f.ctx->build, 1, v, 0, v, 0, v, 0).instrs[0];
   qsc_instr *sel = qsc_SEL_B32_rpt(&f.ctx->build, 1, v, 0, v, 0, v, 0).instrs[0];
   qsc_instr *sin = qsc_SIN_rpt(&f.ctx->build, 1, v, 0).instrs[0];
   qsc_instr *ok[] = {add, mad};
   EXPECT_TRUE(all_sat_compatible(ok, 2));
   // An empty list counts as compatible, whereas a single unsuitable member, such as the sel
   // below, spoils the whole list.
   EXPECT_TRUE(all_sat_compatible(nullptr, 0));
   qsc_instr *with_sel[] = {add, sel}, *with_sin[] = {sin};
   EXPECT_FALSE(all_sat_compatible(with_sel, 2));
   EXPECT_FALSE(all_sat_compatible(with_sin, 1));

   /* a vec2 read in x by two uses and in y by a third */
   pyr_builder &b = f.pb;
   pyr_def *two = pyr_imm_int(&b, 2);
   pyr_def *one = pyr_imm_int(&b, 1);
   pyr_def *vec = pyr_vec2(&b, one, two);
   // Each call emits a separate move that reads one component of the vec2. Uniqueness is judged by
   // component: x has two readers, while y has one although the vector as a whole has three.
   auto read = [&](unsigned comp) {
      pyr_alu_src src = {};
      src.src = pyr_src_for_ssa(vec);
      src.swizzle[0] = (uint8_t)comp;
      return pyr_instr_as_alu(pyr_def_instr(pyr_mov_alu(&b, src, 1)));
   };
   pyr_alu_instr *ux = read(0), *uy = read(1), *ux2 = read(0);
   pyr_def *x = &ux->def;
   EXPECT_FALSE(is_unique_use(&ux->src[0].src));
   EXPECT_FALSE(is_unique_use(&ux2->src[0].src));
   EXPECT_TRUE(is_unique_use(&uy->src[0].src));
   pyr_def *sum = pyr_iadd(&b, x, pyr_imm_int(&b, 3));
   pyr_alu_instr *usum = pyr_instr_as_alu(pyr_def_instr(sum));
   // Must be checked before f0 is built below, since f0 reads x a second time.
   EXPECT_TRUE(is_unique_use(&usum->src[0].src)); /* the only use */
   EXPECT_TRUE(pyr_src_as_bool(usum->src[1].src));
   pyr_def *f0 = pyr_iadd(&b, x, pyr_imm_int(&b, 0));
   EXPECT_FALSE(pyr_src_as_bool(pyr_instr_as_alu(pyr_def_instr(f0))->src[1].src));
}

} // namespace

} // namespace qsc_builders_test
