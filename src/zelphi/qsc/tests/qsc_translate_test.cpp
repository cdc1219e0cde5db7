/* The instruction translation on IR fixtures: golden back-end listings per
 * case on real table rows of generations 6, 7 and 8, SSA checks, the
 * failures, and a sweep over what the translation must accept. */
#include <gtest/gtest.h>

#include <functional>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "qsc_translate_checker.h"
#include "qsc_translate_test_util.h"

namespace qsc_translate_test {

namespace {

// Each macro expands to two comma-separated values, the gpu number and the chip id. One macro
// therefore fills the first two constructor arguments of QscTranslate, the first two fields of a
// Row, or the first two elements of a std::tuple, but it cannot stand where a single value is
// expected.
#define QSC_GEN4 430, 0x40300ffull
#define QSC_GEN5 530, 0x50300ffull

// One device to translate for. The gpu and chip fields come first and in this order because the
// QSC_GEN macros fill both at once; the name only labels failed checks.
struct Row {
   uint32_t gpu;
   uint64_t chip;
   const char *name;
};
// The order matters, not just the contents: run_errors takes kGens[0] as its default device, and
// the scalar ALU test picks kGens[1] and kGens[2] by position. A new generation belongs at the
// end, and every golden listing given to run_cases must then hold for it too.
const Row kGens[] = {{QSC_GEN6, "gen6"}, {QSC_GEN7, "gen7"}, {QSC_GEN8, "gen8"}};

// One listing test. The builder creates its operands first and then calls mark(), so that the
// golden text starts at the instructions under test; operands still show through their SSA
// numbers. An extra operand ahead of the mark therefore renumbers the whole golden text.
struct Case {
   const char *name;
   std::function<void(QscTranslate &)> build;
   const char *golden;
};

// Looks at the entry block alone, the one that translate() fills. Instructions of blocks
// translated later through emit_block are not counted, which the per-block select test relies on.
unsigned count(QscTranslate &t, uint32_t opc)
{
   unsigned n = 0;
   qsc_foreach_instr (i, &t.block->instr_list)
      n += i->opc == opc;
   return n;
}

/* Each case translates on every generation to the same listing. */
void run_cases(const std::vector<Case> &cases, zuna_shader_stage stage = ZUNA_SHADER_COMPUTE)
{
   // Each pair of generation and case gets a fresh QscTranslate, so SSA numbering starts over and
   // one golden text can serve all the devices. A form that differs between generations cannot be
   // tested here and needs a loop of its own, as in ScalarFmad. The checks are EXPECTs, so one
   // wrong listing does not hide the others.
   for (const Row &g : kGens) {
      for (const Case &c : cases) {
         QscTranslate t(g.gpu, g.chip, stage);
         // Marks the start before the builder runs, so a start is set even for a case that never
         // marks. A case that calls mark() again moves the start past its operands.
         t.mark();
         c.build(t);
         EXPECT_TRUE(t.translate()) << c.name << " " << g.name;
         EXPECT_EQ(t.text(), c.golden) << c.name << " " << g.name;
         EXPECT_QSC_SSA_VALID(t.ctx->ir);
      }
   }
}

TEST(QscTranslateAlu, Forms)
{
   run_cases({
      {"fsub", [](QscTranslate &t) {
          // The operands come out as ssa_5 and ssa_9, and the result is ssa_10. There is no
          // subtract in the listing: the second source of an add carries the negation.
          pyr_def *x = t.varying(0), *y = t.varying(1);
          t.mark();
          pyr_fsub(&t.b, x, y);
       }, "add.f ssa_10, ssa_5, (neg)ssa_9\n"},
      {"icsel_eqz", [](QscTranslate &t) {
          // The operands c, x and y are ssa_5, ssa_9 and ssa_13. The sel instruction takes its
          // first source when the condition in the middle is nonzero, while icsel_eqz wants x on
          // zero, so y (ssa_13) goes first and x (ssa_9) last. Swapping them would invert the
          // select.
          pyr_def *c = t.varying(0), *x = t.varying(1), *y = t.varying(2);
          t.mark();
          pyr_icsel_eqz(&t.b, c, x, y);
       }, "sel.b32 ssa_14, ssa_13, ssa_5, ssa_9\n"},
      {"two selects on one 16-bit condition", [](QscTranslate &t) {
          // The compare gives a half-register condition, but the selected values are 32 bits wide,
          // so the condition is widened first. The golden text has a single cov.u16u32 (ssa_21)
          // read by both selects: the second one must find the conversion made for the first.
          pyr_def *rhs = t.varying(1, 16);
          pyr_def *lhs = t.varying(0, 16);
          pyr_def *c = pyr_ilt(&t.b, lhs, rhs);
          pyr_def *x = t.varying(1), *y = t.varying(2);
          t.mark();
          pyr_bcsel(&t.b, c, x, y);
          pyr_bcsel(&t.b, c, y, x);
       },
       "cov.u16u32 ssa_21, hssa_12\n"
       "sel.b32 ssa_22, ssa_16, ssa_21, ssa_20\n"
       "sel.b32 ssa_23, ssa_20, ssa_21, ssa_16\n"},
      {"imul 8", [](QscTranslate &t) {
          // For 8-bit operands the 24-bit multiply is wide enough, so one instruction does. A
          // 32-bit imul has no such form at this point, see the first case of the Errors test.
          pyr_def *x = t.varying(0, 8), *y = t.varying(1, 8);
          t.mark();
          pyr_imul(&t.b, x, y);
       }, "mul.s24 hssa_12, hssa_6, hssa_11\n"},
      {"bit_count 32", [](QscTranslate &t) {
          // The count is done on 16-bit halves: shift right by 16, narrow both halves, count each,
          // add, then widen the sum. For 0x00030001 the high half gives 2 and the low half 1, so
          // the result is 3.
          pyr_def *x = t.varying(0);
          t.mark();
          pyr_bit_count(&t.b, x);
       },
       "mov.u32u32 ssa_6, imm[0.000000,16,0x10]\n"
       "shr.b ssa_7, ssa_5, ssa_6\n"
       "cov.u32u16 hssa_8, ssa_7\n"
       "cov.u32u16 hssa_9, ssa_5\n"
       "cbits.b hssa_10, hssa_8\n"
       "cbits.b hssa_11, hssa_9\n"
       "add.s hssa_12, hssa_10, hssa_11\n"
       "cov.u16u32 ssa_13, hssa_12\n"},
      {"bit_count 16", [](QscTranslate &t) {
          // A 16-bit value already fits one counting instruction, so none of the splitting and
          // adding of the 32-bit case may appear.
          pyr_def *x = t.varying(0, 16);
          t.mark();
          pyr_bit_count(&t.b, x);
       }, "cbits.b hssa_7, hssa_6\n"},
      {"1-bit ior, inot, bcsel", [](QscTranslate &t) {
          // Operands are created in statements of their own because the golden text depends on
          // creation order, and C++ leaves the evaluation order of function arguments open. Nested
          // inside pyr_ilt, the two calls could swap their SSA numbers from one compiler to the
          // next.
          pyr_def *y = t.varying(1);
          pyr_def *x = t.varying(0);
          pyr_def *p = pyr_ilt(&t.b, x, y);
          pyr_def *w = t.varying(2);
          pyr_def *z = t.varying(1);
          pyr_def *q = pyr_ieq(&t.b, z, w);
          t.mark();
          pyr_def *o = pyr_ior(&t.b, p, q);
          // A boolean is 0 or 1 in a half register, so its negation is 1 minus the value: 1 - 0 =
          // 1 and 1 - 1 = 0. A bitwise not would turn 1 into 0xfffe, which still counts as true in
          // a select.
          pyr_def *n = pyr_inot(&t.b, o);
          pyr_bcsel(&t.b, n, p, q);
       },
       "or.b hssa_20, hssa_10, hssa_19\n"
       "mov.u16u16 hssa_21, himm[0.000000,1,0x1]\n"
       "sub.u hssa_22, hssa_21, hssa_20\n"
       "sel.b16 hssa_23, hssa_10, hssa_22, hssa_19\n"},
      {"vec4", [](QscTranslate &t) {
          pyr_def *x = t.varying(0), *y = t.varying(1);
          t.mark();
          // The vector becomes one move per component, linked as a repeat group: the first says
          // "rpt: first" and each later one names the SSA number of the move before it, so ssa_12
          // says 11. Repeated components still get a move each.
          pyr_def *const c[] = {x, y, x, y};
          pyr_vec(&t.b, c, 4);
       },
       "mov.u32u32 ssa_10, ssa_5, rpt: first\n"
       "mov.u32u32 ssa_11, ssa_9, rpt: 10\n"
       "mov.u32u32 ssa_12, ssa_5, rpt: 11\n"
       "mov.u32u32 ssa_13, ssa_9, rpt: 12\n"},
   });
}

/* With the scalar ALU, operations of uniform values run on shared registers
 * and the multiply-add splits; divergent ones keep mad.f32. */
TEST(QscTranslateAlu, ScalarFmad)
{
   // Generation 6 is left out because its listing differs: the shared-register form tested here
   // needs the scalar ALU. The Phis test draws the same line between generation 6 and the later
   // ones.
   for (const Row &g : {kGens[1], kGens[2]}) {
      QscTranslate t(g.gpu, g.chip);
      pyr_def *a = t.uniform(), *b = t.uniform(), *c = t.uniform();
      pyr_def *x = t.varying(0), *y = t.varying(1);
      t.mark();
      // All three operands are uniform, so each is first copied to a shared register (sssa_16 to
      // sssa_18) and the operation becomes a multiply followed by an add.
      pyr_fmad(&t.b, a, b, c);
      // Two divergent operands are enough to keep the whole operation on mad.f32. The uniform
      // addend is then read from its ordinary register ssa_2, not from the shared copy sssa_16
      // made just before.
      pyr_fmad(&t.b, x, y, a);
      ASSERT_TRUE(t.translate()) << g.name;
      EXPECT_EQ(t.text(), "mov.u32u32 sssa_16, ssa_2\n"
                          "mov.u32u32 sssa_17, ssa_4\n"
                          "mov.u32u32 sssa_18, ssa_6\n"
                          "mul.f sssa_19, sssa_16, sssa_17\n"
                          "add.f sssa_20, sssa_19, sssa_18\n"
                          "mad.f32 ssa_21, ssa_11, ssa_15, ssa_2\n")
         << g.name;
      EXPECT_QSC_SSA_VALID(t.ctx->ir);
   }
}

/* A converted select condition serves its block only: the next block
 * converts it again. */
TEST(QscTranslateAlu, SelectConditionPerBlock)
{
   QscTranslate t(QSC_GEN6);
   pyr_def *rhs = t.varying(1, 16);
   pyr_def *lhs = t.varying(0, 16);
   // The same 16-bit condition feeds a select in the entry block and another inside the if, so a
   // conversion remembered for too long would show up as a missing one in the second block.
   pyr_def *c = pyr_ilt(&t.b, lhs, rhs);
   pyr_def *x = t.varying(1), *y = t.varying(2);
   pyr_def *first = pyr_bcsel(&t.b, c, x, y);
   pyr_if *nif = pyr_push_if(&t.b, pyr_ilt(&t.b, x, y));
   pyr_def *second = pyr_bcsel(&t.b, c, y, x);
   pyr_pop_if(&t.b, nif);
   pyr_if_phi(&t.b, second, first);
   ASSERT_TRUE(t.translate());
   // Counts widening conversions by their types, since a conversion and a plain move have the same
   // opcode OPC_MOV and differ only in from_type and to_type.
   auto covs = [](qsc_block *b) {
      unsigned n = 0;
      qsc_foreach_instr (i, &b->instr_list)
         n += i->opc == OPC_MOV && i->cat1.from_type == QSC_TYPE_U16 && i->cat1.to_type == QSC_TYPE_U32;
      return n;
   };
   EXPECT_EQ(covs(t.block), 1u);
   // translate() covers the entry block; a later block has to be passed to emit_block by hand. The
   // block is looked up in t.ctx->s, the clone being translated, because the blocks of the shader
   // that the builder filled are different objects.
   pyr_block *then_block = pyr_block_cf_tree_next(pyr_start_block(pyr_shader_get_entrypoint(t.ctx->s)));
   qsc_block *qb = t.emit_block(then_block);
   ASSERT_FALSE(t.ctx->error);
   EXPECT_EQ(covs(qb), 1u);
   // The count stays at one even though two selects now exist: the second was emitted into qb, not
   // into the entry block.
   EXPECT_EQ(count(t, OPC_SEL_B32), 1u);
}

// One expected failure. The builder fills the shader before translation, the edit changes the
// clone after its preparation, and either may be null. The message need only be part of the logged
// text.
struct ErrorCase {
   const char *name;
   std::function<void(QscTranslate &)> build;
   std::function<void(pyr_shader *)> edit;
   const char *message;
};

/* Each failure is a translation error: reported, the context marked failed,
 * the translation stopped at the failing instruction. */
void run_errors(const std::vector<ErrorCase> &cases, const Row &g = kGens[0],
                zuna_shader_stage stage = ZUNA_SHADER_COMPUTE)
{
   for (const ErrorCase &c : cases) {
      // A new capture for every case keeps a message logged by an earlier case from satisfying
      // this one. It is declared before the translation and so is destroyed after it.
      LogCapture log;
      QscTranslate t(g.gpu, g.chip, stage);
      if (c.build)
         c.build(t);
      // An empty edit is replaced by a function that does nothing, so translate() gets something
      // it can call in every case.
      EXPECT_FALSE(t.translate(c.edit ? c.edit : [](pyr_shader *) {})) << c.name;
      EXPECT_NE(qsc_test_log_errors().find(c.message), std::string::npos)
         << c.name << ": " << qsc_test_log_errors();
   }
}

/* Appends instructions to the context's clone, after the preparation. */
template <typename F>
std::function<void(pyr_shader *)> after_prep(F f)
{
   // The callable is copied into the returned function, which outlives the argument it was made
   // from. Instructions go to the end of the entry block and reach the translation as written,
   // because the preparation has already run and cannot rewrite them.
   return [f](pyr_shader *s) {
      pyr_builder b = pyr_builder_at(pyr_after_block(pyr_start_block(pyr_shader_get_entrypoint(s))));
      f(&b);
   };
}

TEST(QscTranslateAlu, Errors)
{
   run_errors({
      {"imul 32", nullptr, after_prep([](pyr_builder *b) {
          // The operand is a constant load built with the clone's own builder; the operand helpers
          // of QscTranslate add to the source shader, which is too early for this case.
          pyr_def *x = _pyr_build_load_const_qsc(b, 1, 32, pyr_imm_int(b, 0), {.base = 4});
          pyr_imul(b, x, x);
       }), "failed assert: alu->def.bit_size == 8 || alu->def.bit_size == 16"},
      {"1-bit iadd", [](QscTranslate &t) {
          // Logic on booleans translates, as the ior and inot case shows, but arithmetic with a
          // 1-bit result is refused: with booleans held as 0 or 1, adding two true values would
          // give 2.
          pyr_def *y = t.varying(1);
          pyr_def *x = t.varying(0);
          pyr_def *p = pyr_ilt(&t.b, x, y);
          pyr_iadd(&t.b, p, p);
       }, nullptr, "failed assert: alu->def.bit_size != 1"},
      {"vec5", [](QscTranslate &t) {
          // Four components are the widest vector tested in Forms; a fifth selects a different
          // opcode, which the ALU translation does not know.
          pyr_def *x = t.varying(0);
          pyr_def *const c[] = {x, x, x, x, x};
          pyr_vec(&t.b, c, 5);
       }, nullptr, "Unhandled ALU op: vec5"},
      {"select of mixed widths", [](QscTranslate &t) {
          // Source 0 is the condition, so bs[1] and bs[2] are the widths of the two values, here
          // 32 and 16 bits. One sel instruction handles both values at one width.
          pyr_def *y = t.varying(1);
          pyr_def *x = t.varying(0);
          pyr_def *p = pyr_ilt(&t.b, x, y);
          pyr_def *b16 = t.varying(1, 16);
          pyr_def *a = t.varying(0);
          pyr_bcsel(&t.b, p, a, b16);
       }, nullptr, "failed assert: bs[1] == bs[2]"},
      {"dot product without dp2acc", nullptr, after_prep([](pyr_builder *b) {
          // Runs on generation 6, the default device. The sweep translates the dot products only
          // on devices for which qsc_checker_has_dot answers yes.
          pyr_def *x = _pyr_build_load_const_qsc(b, 1, 32, pyr_imm_int(b, 0), {.base = 4});
          pyr_udot_4x8_uadd(b, x, x, x);
       }), "ALU op should have been lowered: udot_4x8_uadd"},
   });
}

/* ---------------------------------------------------------------- helpers */

TEST(QscTranslateHelpers, ImmediatesAndTypes)
{
   QscTranslate t(QSC_GEN6);
   // Translating an empty shader first sets up the context and its instruction builder, which the
   // helpers below are called on directly.
   ASSERT_TRUE(t.translate());
   qsc_instr_builder *b = &t.ctx->build;
   qsc_instr *u8 = create_immed_typed(b, 1, QSC_TYPE_U8);
   // An 8-bit immediate sits in a half register, and both ends of the move must say so: the
   // destination here and the immediate source on the next line.
   EXPECT_EQ(u8->dsts[0]->flags, unsigned(QSC_REG_SSA | QSC_REG_HALF));
   EXPECT_EQ(u8->srcs[0]->flags, unsigned(QSC_REG_IMMED | QSC_REG_HALF));
   // The U8_32 type also holds an 8-bit value but in a full register, so the half flag must be
   // absent.
   EXPECT_EQ(create_immed_typed(b, 1, QSC_TYPE_U8_32)->dsts[0]->flags, unsigned(QSC_REG_SSA));
   EXPECT_EQ(create_immed_shared(b, 7, true)->dsts[0]->flags, unsigned(QSC_REG_SSA | QSC_REG_SHARED));
   EXPECT_EQ(create_immed(b, 7)->cat1.to_type, (uint32_t)QSC_TYPE_U32);
   EXPECT_EQ(qsc_type_flags(QSC_TYPE_S16), unsigned(QSC_REG_HALF));
   EXPECT_EQ(qsc_type_flags(QSC_TYPE_F32), 0u);
   EXPECT_EQ(type_uint_size(1), (uint32_t)QSC_TYPE_U16);
   EXPECT_EQ(type_uint_size(8), (uint32_t)QSC_TYPE_U8);
   EXPECT_EQ(type_uint_size(64), (uint32_t)QSC_TYPE_U32);
}

TEST(QscTranslateHelpers, RegisterLookups)
{
   QscTranslate t(QSC_GEN6);
   ASSERT_TRUE(t.translate());
   qsc_shader_variant *v = t.v;
   // The tables are filled by hand to test the lookups alone. The wanted VAR0 entry is the second
   // one, so a lookup that merely returned the first would fail.
   v->outputs_count = 2;
   v->output_regs[0] = {.regid = 8, .slot = VARYING_SLOT_POS};
   v->output_regs[1] = {.regid = 1, .half = true, .slot = VARYING_SLOT_VAR0};
   // The entry has regid 1 and is a half register, and the result carries that in bit 8: 0x100 + 1
   // = 0x101. The full-register output on the next line comes back as plain 8. A slot that is not
   // in the table gives 252.
   EXPECT_EQ(qsc_find_output_regid(v, VARYING_SLOT_VAR0), 0x101u);
   EXPECT_EQ(qsc_find_output_regid(v, VARYING_SLOT_POS), 8u);
   EXPECT_EQ(qsc_find_output_regid(v, VARYING_SLOT_VAR31), 252u);
   /* an ordinary input whose slot number is the system value's */
   v->inputs_count = 2;
   v->input_regs[0] = {.regid = 4, .slot = SYSTEM_VALUE_VERTEX_ID_ZERO_BASE};
   v->input_regs[1] = {.regid = 12, .sysval = true, .slot = SYSTEM_VALUE_VERTEX_ID_ZERO_BASE};
   EXPECT_EQ(qsc_find_sysval_regid(v, SYSTEM_VALUE_VERTEX_ID_ZERO_BASE), 12u);
   // With the flag cleared, both entries still have the matching slot number, yet neither is a
   // system value, so the lookup must report 252, its answer for not found.
   v->input_regs[1].sysval = false;
   EXPECT_EQ(qsc_find_sysval_regid(v, SYSTEM_VALUE_VERTEX_ID_ZERO_BASE), 252u);
   // A missing variant is allowed and also gives 252, so callers may ask about a stage that is not
   // bound.
   EXPECT_EQ(qsc_find_sysval_regid(nullptr, SYSTEM_VALUE_VERTEX_ID_ZERO_BASE), 252u);
}

TEST(QscTranslateHelpers, SystemValueInputs)
{
   QscTranslate t(QSC_GEN6);
   ASSERT_TRUE(t.translate());
   qsc_shader_variant *v = t.v;
   // The running total sysval_in grows by the position of the highest set bit, not by the number
   // of bits. Mask 0x3 adds 2; mask 0x4 has one bit but reaches the third component and adds 3,
   // giving 5. In contrast, total_in grows by one per input.
   qsc_instr *a = create_sysval_input(t.ctx, SYSTEM_VALUE_SAMPLE_ID, 0x3);
   EXPECT_EQ(v->sysval_in, 2);
   qsc_instr *b = create_sysval_input(t.ctx, SYSTEM_VALUE_TESS_COORD, 0x4);
   EXPECT_EQ(v->sysval_in, 5);
   EXPECT_EQ(v->total_in, 2u);
   ASSERT_EQ(v->inputs_count, 2u);
   // The index kept in the instruction is the input's row in the variant's table, so the two must
   // be created together for the later checks on input_regs[1] to describe b.
   EXPECT_EQ(a->input.input_index, 0);
   EXPECT_EQ(b->input.input_index, 1);
   EXPECT_EQ(b->input.sysval, (uint32_t)SYSTEM_VALUE_TESS_COORD);
   EXPECT_EQ(b->dsts[0]->wrmask, 0x4);
   EXPECT_TRUE(v->input_regs[1].sysval);
   EXPECT_EQ(v->input_regs[1].slot, SYSTEM_VALUE_TESS_COORD);
   EXPECT_EQ(v->input_regs[1].compmask, 0x4);
   EXPECT_EQ(t.ctx->ir->inputs_count, 2u);
   /* a plain input has no system value and no table entry */
   qsc_instr *plain = create_input(t.ctx, 0xf);
   EXPECT_EQ(plain->input.sysval, QSC_SYSVAL_NONE);
   EXPECT_EQ(v->inputs_count, 2u);

   /* a full table: an error, nothing written */
   LogCapture log;
   // The count is raised to the limit by hand, as if the table were filled. The next system value
   // then has no row to go to: the caller gets a null pointer and must be ready for it.
   v->inputs_count = QSC_MAX_IO_TABLE;
   // The length of the IR's input list is noted before the call, since an instruction added there
   // without a table row would be left without its register entry.
   const unsigned listed = t.ctx->ir->inputs_count;
   EXPECT_EQ(create_sysval_input(t.ctx, SYSTEM_VALUE_FRONT_FACE, 1), nullptr);
   EXPECT_TRUE(t.ctx->error);
   EXPECT_EQ(v->inputs_count, (uint32_t)QSC_MAX_IO_TABLE);
   EXPECT_EQ(t.ctx->ir->inputs_count, listed);
   EXPECT_NE(qsc_test_log_errors().find("input table is full"), std::string::npos);
}

TEST(QscTranslateHelpers, NonUniformAndBindless)
{
   QscTranslate t(QSC_GEN7);
   // Set 9 reads back below as base 1, which is 9 modulo 8. The handle is built from a constant
   // index, while the plain constant beside it is an ordinary slot number and must not be taken
   // for a bindless resource.
   pyr_def *res = _pyr_build_bindless_resource_qsc(&t.b, pyr_imm_int(&t.b, 3), {.desc_set = 9});
   pyr_def *plain = pyr_imm_int(&t.b, 3);
   pyr_def *off2 = pyr_imm_int(&t.b, 0);
   pyr_def *off = pyr_imm_int(&t.b, 0);
   pyr_def *ld = _pyr_build_load_ssbo_qsc(&t.b, 1, 32, res, off, off2,
                                          {.access = ACCESS_NON_UNIFORM});
   pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(pyr_def_instr(ld));
   // A zeroed instruction on the stack is enough, as the checks here concern only its flags and
   // cat6.base. The second helper must add its flag to the first one's result, not replace it.
   qsc_instr i = {};
   qsc_handle_nonuniform(&i, intr);
   EXPECT_EQ(i.flags, unsigned(QSC_INSTR_NONUNIF));
   EXPECT_TRUE(qsc_handle_bindless_cat6(&i, pyr_src_for_ssa(res)));
   EXPECT_EQ(i.flags, unsigned(QSC_INSTR_NONUNIF | QSC_INSTR_B));
   EXPECT_EQ(i.cat6.base, 1u);
   // A fresh instruction shows that the refusal leaves no trace: the helper returns false for a
   // plain index and the flags stay zero.
   qsc_instr j = {};
   EXPECT_FALSE(qsc_handle_bindless_cat6(&j, pyr_src_for_ssa(plain)));
   EXPECT_EQ(j.flags, 0u);
}

/* --------------------------------------------------------------- textures */

struct TexSrc {
   pyr_tex_src_type type;
   pyr_def *def;
};

// Builds a texture instruction by hand and inserts it at the builder's position. One index serves
// both texture and sampler and defaults to 1, which is why most golden listings below load the
// value 1 twice before collecting the pair. The returned value can be used to get back to the
// instruction for further edits.
pyr_def *tex(QscTranslate &t, pyr_texop op, glsl_sampler_dim dim, std::initializer_list<TexSrc> srcs,
             bool array = false, bool shadow = false, pyr_alu_type dest = pyr_type_float32, unsigned index = 1)
{
   pyr_tex_instr *tx = pyr_tex_instr_create(t.b.shader, 0);
   tx->op = op;
   tx->sampler_dim = dim;
   tx->is_array = array;
   tx->is_shadow = shadow;
   tx->dest_type = dest;
   tx->texture_index = tx->sampler_index = index;
   for (const TexSrc &s : srcs) {
      pyr_tex_instr_add_src(tx, s.type, s.def);
      // The coordinate's size is taken from the value given, so for an array it must include the
      // layer: a 2D array needs three components. Queries without a coordinate leave the count
      // alone.
      if (s.type == pyr_tex_src_coord)
         tx->coord_components = (uint8_t)s.def->num_components;
   }
   // Has to follow the fields above, because the number of result components is worked out from
   // the operation, the dimension and the array flag.
   pyr_def_init(&tx->instr, &tx->def, pyr_tex_instr_result_size(tx), pyr_alu_type_get_type_size(dest));
   pyr_builder_instr_insert(&t.b, &tx->instr);
   return &tx->def;
}

TEST(QscTranslateTex, Forms)
{
   run_cases({
      {"txf lod 0", [](QscTranslate &t) {
          pyr_def *c = t.uniform(2);
          // A constant level of 0 needs no level source, so this becomes isam with the coordinate
          // alone. The next case differs only in the constant 2 and must use isaml with the level
          // as its last source (ssa_4).
          pyr_def *lod = pyr_imm_int(&t.b, 0);
          t.mark();
          tex(t, pyr_texop_txf, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, c}, {pyr_tex_src_lod, lod}});
       },
       "_meta:collect ssa_5 (wrmask=0x3), ssa_2, ssa_3\n"
       "mov.u16u16 hssa_6, himm[0.000000,1,0x1]\n"
       "mov.u16u16 hssa_7, himm[0.000000,1,0x1]\n"
       "_meta:collect hssa_8 (wrmask=0x3), hssa_6, hssa_7\n"
       "isam.s2en (f32)(xyzw)ssa_9 (wrmask=0xf), hssa_8 (wrmask=0x3), ssa_5 (wrmask=0x3)\n"
       "_meta:split ssa_10, ssa_9 (wrmask=0xf), off=0\n"
       "_meta:split ssa_11, ssa_9 (wrmask=0xf), off=1\n"
       "_meta:split ssa_12, ssa_9 (wrmask=0xf), off=2\n"
       "_meta:split ssa_13, ssa_9 (wrmask=0xf), off=3\n"},
      {"txf lod 2", [](QscTranslate &t) {
          pyr_def *c = t.uniform(2);
          pyr_def *lod = pyr_imm_int(&t.b, 2);
          t.mark();
          tex(t, pyr_texop_txf, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, c}, {pyr_tex_src_lod, lod}});
       },
       "_meta:collect ssa_5 (wrmask=0x3), ssa_2, ssa_3\n"
       "mov.u16u16 hssa_6, himm[0.000000,1,0x1]\n"
       "mov.u16u16 hssa_7, himm[0.000000,1,0x1]\n"
       "_meta:collect hssa_8 (wrmask=0x3), hssa_6, hssa_7\n"
       "isaml.s2en (f32)(xyzw)ssa_9 (wrmask=0xf), hssa_8 (wrmask=0x3), ssa_5 (wrmask=0x3), ssa_4\n"
       "_meta:split ssa_10, ssa_9 (wrmask=0xf), off=0\n"
       "_meta:split ssa_11, ssa_9 (wrmask=0xf), off=1\n"
       "_meta:split ssa_12, ssa_9 (wrmask=0xf), off=2\n"
       "_meta:split ssa_13, ssa_9 (wrmask=0xf), off=3\n"},
      {"1D tex", [](QscTranslate &t) {
          // A 1D texture is sampled as a 2D one, so a second coordinate is added. A normalized
          // coordinate gets 0.5, the middle of the single row.
          pyr_def *c = t.uniform(1);
          t.mark();
          tex(t, pyr_texop_tex, GLSL_SAMPLER_DIM_1D, {{pyr_tex_src_coord, c}});
       },
       "mov.u32u32 ssa_3, imm[0.500000,1056964608,0x3f000000]\n"
       "_meta:collect ssa_4 (wrmask=0x3), ssa_2, ssa_3\n"
       "mov.u16u16 hssa_5, himm[0.000000,1,0x1]\n"
       "mov.u16u16 hssa_6, himm[0.000000,1,0x1]\n"
       "_meta:collect hssa_7 (wrmask=0x3), hssa_5, hssa_6\n"
       "sam.s2en (f32)(xyzw)ssa_8 (wrmask=0xf), hssa_7 (wrmask=0x3), ssa_4 (wrmask=0x3)\n"
       "_meta:split ssa_9, ssa_8 (wrmask=0xf), off=0\n"
       "_meta:split ssa_10, ssa_8 (wrmask=0xf), off=1\n"
       "_meta:split ssa_11, ssa_8 (wrmask=0xf), off=2\n"
       "_meta:split ssa_12, ssa_8 (wrmask=0xf), off=3\n"},
      {"1D txf", [](QscTranslate &t) {
          // A fetch takes integer texel coordinates, so the added second one is 0 here, not 0.5.
          // The level is a uniform whose value is unknown, hence isaml.
          pyr_def *c = t.uniform(1), *lod = t.uniform(1);
          t.mark();
          tex(t, pyr_texop_txf, GLSL_SAMPLER_DIM_1D, {{pyr_tex_src_coord, c}, {pyr_tex_src_lod, lod}});
       },
       "mov.u32u32 ssa_5, imm[0.000000,0,0x0]\n"
       "_meta:collect ssa_6 (wrmask=0x3), ssa_2, ssa_5\n"
       "mov.u16u16 hssa_7, himm[0.000000,1,0x1]\n"
       "mov.u16u16 hssa_8, himm[0.000000,1,0x1]\n"
       "_meta:collect hssa_9 (wrmask=0x3), hssa_7, hssa_8\n"
       "isaml.s2en (f32)(xyzw)ssa_10 (wrmask=0xf), hssa_9 (wrmask=0x3), ssa_6 (wrmask=0x3), ssa_4\n"
       "_meta:split ssa_11, ssa_10 (wrmask=0xf), off=0\n"
       "_meta:split ssa_12, ssa_10 (wrmask=0xf), off=1\n"
       "_meta:split ssa_13, ssa_10 (wrmask=0xf), off=2\n"
       "_meta:split ssa_14, ssa_10 (wrmask=0xf), off=3\n"},
      {"shadow 2D array", [](QscTranslate &t) {
          // The coordinate is ssa_2 to ssa_4 and the reference ssa_6, but the collect reads ssa_2,
          // ssa_3, ssa_6, ssa_4: the reference goes between y and the layer. In any other order
          // the hardware would compare against the layer number.
          pyr_def *c = t.uniform(3), *ref = t.uniform(1);
          t.mark();
          tex(t, pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, c}, {pyr_tex_src_comparator, ref}}, true,
              true);
       },
       "_meta:collect ssa_7 (wrmask=0xf), ssa_2, ssa_3, ssa_6, ssa_4\n"
       "mov.u16u16 hssa_8, himm[0.000000,1,0x1]\n"
       "mov.u16u16 hssa_9, himm[0.000000,1,0x1]\n"
       "_meta:collect hssa_10 (wrmask=0x3), hssa_8, hssa_9\n"
       "sam.a.s.s2en (f32)(xyzw)ssa_11 (wrmask=0xf), hssa_10 (wrmask=0x3), ssa_7 (wrmask=0xf)\n"
       "_meta:split ssa_12, ssa_11 (wrmask=0xf), off=0\n"
       "_meta:split ssa_13, ssa_11 (wrmask=0xf), off=1\n"
       "_meta:split ssa_14, ssa_11 (wrmask=0xf), off=2\n"
       "_meta:split ssa_15, ssa_11 (wrmask=0xf), off=3\n"},
      {"lod", [](QscTranslate &t) {
          // The instruction returns two signed integers in steps of 1/256, so each is converted to
          // float and multiplied by 0.00390625. A raw 384 becomes a level of 1.5.
          pyr_def *c = t.uniform(2);
          t.mark();
          tex(t, pyr_texop_lod, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, c}});
       },
       "_meta:collect ssa_4 (wrmask=0x3), ssa_2, ssa_3\n"
       "mov.u16u16 hssa_5, himm[0.000000,1,0x1]\n"
       "mov.u16u16 hssa_6, himm[0.000000,1,0x1]\n"
       "_meta:collect hssa_7 (wrmask=0x3), hssa_5, hssa_6\n"
       "getlod.s2en (s32)(xy)ssa_8 (wrmask=0x3), hssa_7 (wrmask=0x3), ssa_4 (wrmask=0x3)\n"
       "_meta:split ssa_9, ssa_8 (wrmask=0x3), off=0\n"
       "_meta:split ssa_10, ssa_8 (wrmask=0x3), off=1\n"
       "mov.f32f32 ssa_11, imm[0.003906,998244352,0x3b800000]\n"
       "cov.s32f32 ssa_12, ssa_9\n"
       "mul.f ssa_13, ssa_12, ssa_11\n"
       "cov.s32f32 ssa_14, ssa_10\n"
       "mul.f ssa_15, ssa_14, ssa_11\n"},
      {"texture_samples and query_levels", [](QscTranslate &t) {
          // Both queries use getinfo and differ only in the component they read: the sample count
          // is in w (mask 0x8, split off=3) and the level count in z (mask 0x4, split off=2). The
          // split offset is the component's position in the register group, not a count of written
          // ones.
          t.mark();
          tex(t, pyr_texop_texture_samples, GLSL_SAMPLER_DIM_MS, {}, false, false, pyr_type_int32);
          tex(t, pyr_texop_query_levels, GLSL_SAMPLER_DIM_2D, {}, false, false, pyr_type_int32);
       },
       "mov.u16u16 hssa_1, himm[0.000000,1,0x1]\n"
       "mov.u16u16 hssa_2, himm[0.000000,1,0x1]\n"
       "_meta:collect hssa_3 (wrmask=0x3), hssa_1, hssa_2\n"
       "getinfo.s2en (s32)(w)ssa_4 (wrmask=0x8), hssa_3 (wrmask=0x3)\n"
       "_meta:split ssa_5, ssa_4 (wrmask=0x8), off=3\n"
       "mov.u16u16 hssa_6, himm[0.000000,1,0x1]\n"
       "mov.u16u16 hssa_7, himm[0.000000,1,0x1]\n"
       "_meta:collect hssa_8 (wrmask=0x3), hssa_6, hssa_7\n"
       "getinfo.s2en (s32)(z)ssa_9 (wrmask=0x4), hssa_8 (wrmask=0x3)\n"
       "_meta:split ssa_10, ssa_9 (wrmask=0x4), off=2\n"},
   }, ZUNA_SHADER_FRAGMENT);
}

/* A divergent image coordinate. */
pyr_def *coord4(QscTranslate &t)
{
   pyr_def *const c[] = {t.varying(0), t.varying(1), t.varying(0), t.varying(1)};
   return pyr_vec(&t.b, c, 4);
}

/* Prefetches up to the context's limit (2 for a small shader), ordinary
 * samples after that. */
TEST(QscTranslateTex, PrefetchLimit)
{
   for (const Row &g : kGens) {
      QscTranslate t(g.gpu, g.chip, ZUNA_SHADER_FRAGMENT);
      // Three requests against a limit of two, each with its own index from 0 to 2. The third must
      // still produce a sample, as an ordinary sam instruction, instead of being dropped.
      for (unsigned i = 0; i < 3; i++)
         tex(t, pyr_texop_tex_prefetch, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, t.uniform(2)}}, false, false,
             pyr_type_float32, i);
      ASSERT_TRUE(t.translate()) << g.name;
      unsigned prefetches = 0, sams = 0;
      qsc_foreach_instr (i, &t.block->instr_list) {
         prefetches += i->opc == OPC_META_TEX_PREFETCH;
         sams += i->opc == OPC_SAM;
         if (i->opc == OPC_META_TEX_PREFETCH) {
            // The helper gives texture and sampler the same index, so the two fields must agree.
            EXPECT_EQ(i->prefetch.tex, i->prefetch.samp);
            EXPECT_EQ(i->num_srcs, 1u) << "reads the pixel barycentrics";
         }
      }
      EXPECT_EQ(t.ctx->max_texture_prefetch, 2u);
      EXPECT_EQ(prefetches, 2u) << g.name;
      EXPECT_EQ(sams, 1u) << g.name;
      EXPECT_EQ(t.v->prefetch_count, 2);
      EXPECT_QSC_SSA_VALID(t.ctx->ir);
   }
}

/* A bindless image of constant index 20: a1.x holds 160 on generation 6;
 * later generations keep the index in the instruction's fields. */
TEST(QscTranslateTex, BindlessImageIndex)
{
   for (const Row &g : kGens) {
      QscTranslate t(g.gpu, g.chip);
      pyr_def *h = _pyr_build_bindless_resource_qsc(&t.b, pyr_imm_int(&t.b, 20), {.desc_set = 2});
      t.mark();
      pyr_def *coord = coord4(t);
      pyr_def *lod = pyr_imm_int(&t.b, 0);
      pyr_def *sample = pyr_imm_int(&t.b, 0);
      _pyr_build_bindless_image_load(&t.b, 4, 32, h, coord, sample, lod,
                                     {.image_dim = GLSL_SAMPLER_DIM_2D, .access = ACCESS_CAN_REORDER});
      ASSERT_TRUE(t.translate()) << g.name;
      qsc_instr *isam = nullptr, *a1 = nullptr;
      qsc_foreach_instr (i, &t.block->instr_list) {
         if (i->opc == OPC_ISAM)
            isam = i;
         // The address register is recognised by its number as the destination of a move. Later
         // generations write it too, with 0, so the move must be found on every device.
         if (i->opc == OPC_MOV && i->dsts[0]->num == QSC_REGID_A1)
            a1 = i;
      }
      ASSERT_TRUE(isam) << g.name;
      EXPECT_EQ(isam->cat5.desc_base, 2u);
      /* the a1.x form holds the texture in a1.x on generation 6, in the
       * instruction later */
      EXPECT_EQ(isam->cat5.tex, g.gpu == 630 ? 0u : 20u) << g.name;
      EXPECT_TRUE(isam->flags & QSC_INSTR_B);
      EXPECT_EQ(isam->access_kinds, (uint32_t)QSC_BARRIER_IMAGE_R);
      ASSERT_TRUE(a1 && isam->address) << g.name;
      // The value is two steps away: the move to a1.x reads an SSA value, and the instruction
      // defining that value holds the immediate. Generation 6 scales the index by 8, so 20 becomes
      // 160. The assertion above keeps a missing move from being dereferenced.
      const uint32_t a1_val = qsc_ssa_src_instr(a1->srcs[0])->srcs[0]->uim_val;
      EXPECT_EQ(a1_val, g.gpu == 630 ? 160u : 0u) << g.name;
      EXPECT_TRUE(t.v->bindless_mask & 1);
      EXPECT_QSC_SSA_VALID(t.ctx->ir);
   }
}

/* A constant bindless texture sampled with a dynamic sampler: the register
 * pair names both, so the instruction carries neither slot (the encoder
 * refuses an indirect descriptor with one). */
TEST(QscTranslateTex, IndirectBindlessPairHasNoSlots)
{
   for (const Row &g : kGens) {
      QscTranslate t(g.gpu, g.chip, ZUNA_SHADER_FRAGMENT);
      pyr_tex_builder o = {};
      o.coord = pyr_vec2(&t.b, t.varying(0), t.varying(1));
      o.texture_handle = _pyr_build_bindless_resource_qsc(&t.b, pyr_imm_int(&t.b, 3), {.desc_set = 0});
      // The sampler index is a varying, so it is unknown at translation time and forces the
      // register form for both halves of the pair, although the texture index 3 is constant.
      o.sampler_handle = _pyr_build_bindless_resource_qsc(&t.b, t.varying(2), {.desc_set = 0});
      o.dim = GLSL_SAMPLER_DIM_2D;
      o.dest_type = pyr_type_float32;
      pyr_def *texel = pyr_build_tex_struct(&t.b, pyr_texop_tex, o);
      // Storing the texel gives the sample a use of its result.
      _pyr_build_store_global(&t.b, texel, pyr_imm_intN_t(&t.b, 0x1000, 64), {.write_mask = 0xf, .align_mul = 16});
      ASSERT_TRUE(t.translate()) << g.name;
      unsigned sams = 0;
      qsc_foreach_instr (i, &t.block->instr_list) {
         if (i->opc != OPC_SAM)
            continue;
         sams++;
         EXPECT_TRUE(i->flags & QSC_INSTR_S2EN) << g.name;
         EXPECT_EQ(i->cat5.tex, 0u) << g.name;
         EXPECT_EQ(i->cat5.samp, 0u) << g.name;
      }
      EXPECT_EQ(sams, 1u) << g.name;
   }
}

/* Image loads by descriptor kind on generation 6: a constant or bindless
 * descriptor with reorderable access reads through the texture unit, any
 * other goes to the generation's image-load emitter. */
TEST(QscTranslateTex, ImageLoadPaths)
{
   // The rows vary one thing at a time. The last one repeats the constant descriptor without
   // reorderable access, showing that a known descriptor alone does not send the load through the
   // texture unit.
   const struct {
      const char *name;
      int kind; /* 0 constant, 1 bindless, 2 dynamic */
      uint32_t access;
      uint32_t opc;
   } rows[] = {
      {"constant", 0, ACCESS_CAN_REORDER, OPC_ISAM},
      {"bindless", 1, ACCESS_CAN_REORDER, OPC_ISAM},
      {"dynamic", 2, ACCESS_CAN_REORDER, OPC_LDIB},
      {"constant, not reorderable", 0, 0, OPC_LDIB},
   };
   for (auto r : rows) {
      QscTranslate t(QSC_GEN6);
      pyr_def *d = r.kind == 0   ? pyr_imm_int(&t.b, 1)
                   : r.kind == 1 ? _pyr_build_bindless_resource_qsc(&t.b, pyr_imm_int(&t.b, 3), {.desc_set = 1})
                                 : t.varying(2);
      pyr_def *coord = coord4(t);
      pyr_def *lod = pyr_imm_int(&t.b, 0);
      pyr_def *sample = pyr_imm_int(&t.b, 0);
      // A bindless handle needs the bindless form of the intrinsic; the other two kinds of
      // descriptor go through the plain one.
      if (r.kind == 1)
         _pyr_build_bindless_image_load(&t.b, 4, 32, d, coord, sample, lod,
                                        {.image_dim = GLSL_SAMPLER_DIM_2D, .access = r.access});
      else
         _pyr_build_image_load(&t.b, 4, 32, d, coord, sample, lod,
                               {.image_dim = GLSL_SAMPLER_DIM_2D, .access = r.access});
      ASSERT_TRUE(t.translate()) << r.name;
      unsigned found = 0;
      qsc_foreach_instr (i, &t.block->instr_list)
         found += i->opc == r.opc;
      EXPECT_EQ(found, 1u) << r.name;
      EXPECT_QSC_SSA_VALID(t.ctx->ir);
   }
}

/* Generation 4: a gather of a swizzled constant channel is that constant, a
 * gather of another channel reads it and is listed; an sRGB texture's alpha
 * comes from a second sample that is listed. */
TEST(QscTranslateTex, Generation4Workarounds)
{
   // Three bits per channel, x lowest, each naming the channel to read: 0 + (1 << 3) + (2 << 6) +
   // (3 << 9) = 0x688 keeps every channel in place. The tests clear the low three bits and write
   // another selector for x.
   const uint16_t identity = 0x688;
   {
      QscTranslate t(QSC_GEN4, ZUNA_SHADER_FRAGMENT);
      // Entry 1 matches the helper's default texture index. Since x is replaced by a constant,
      // gathering it needs no texture access, so neither gather opcode may appear and the list of
      // gathers stays empty.
      t.key.fs_tex_swizzles[1] = (identity & ~7u) | 5; /* x reads one */
      tex(t, pyr_texop_tg4, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, t.uniform(2)}});
      ASSERT_TRUE(t.translate());
      EXPECT_EQ(count(t, OPC_GATHER4R) + count(t, OPC_GATHER4B), 0u);
      EXPECT_EQ(t.ctx->ir->tg4_samples_count, 0u);
   }
   {
      QscTranslate t(QSC_GEN4, ZUNA_SHADER_FRAGMENT);
      // Now x is redirected to z, so the gather must use the opcode for the blue channel although
      // the shader asked for the first one.
      t.key.fs_tex_swizzles[1] = (identity & ~7u) | 2; /* x reads z */
      tex(t, pyr_texop_tg4, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, t.uniform(2)}});
      ASSERT_TRUE(t.translate());
      EXPECT_EQ(count(t, OPC_GATHER4B), 1u);
      EXPECT_EQ(t.ctx->ir->tg4_samples_count, 1u);
      EXPECT_QSC_SSA_VALID(t.ctx->ir);
   }
   {
      QscTranslate t(QSC_GEN4, ZUNA_SHADER_FRAGMENT);
      // Bit 1 stands for texture 1, the helper's default index. The two samples are the ordinary
      // one and the extra one for alpha, whose mask 0x8 writes only the fourth component.
      t.key.fs_tex_srgb = 1u << 1;
      tex(t, pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, t.uniform(2)}});
      ASSERT_TRUE(t.translate());
      EXPECT_EQ(count(t, OPC_SAM), 2u);
      ASSERT_EQ(t.ctx->ir->srgb_samples_count, 1u);
      EXPECT_EQ(t.ctx->ir->srgb_samples[0]->dsts[0]->wrmask, 0x8);
      EXPECT_QSC_SSA_VALID(t.ctx->ir);
   }
}

/* A sparse sample adds a residency fetch as its last component; a
 * framebuffer fetch reads the slot after the shader's textures, or the
 * bindless descriptor of the framebuffer-fetch set. */
TEST(QscTranslateTex, SparseAndFramebufferFetch)
{
   {
      QscTranslate t(QSC_GEN7, ZUNA_SHADER_FRAGMENT);
      pyr_def *c = t.uniform(2);
      pyr_def *r = tex(t, pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, c}});
      pyr_tex_instr *tx = pyr_instr_as_tex(pyr_def_instr(r));
      // The helper has no sparse option, so the finished instruction is changed by hand. The flag
      // and the component count go together: four colour components plus the residency code make
      // five.
      tx->is_sparse = true;
      tx->def.num_components = 5;
      ASSERT_TRUE(t.translate());
      std::vector<qsc_instr *> sams;
      qsc_foreach_instr (i, &t.block->instr_list)
         if (i->opc == OPC_SAM)
            sams.push_back(i);
      // The order is part of the check: the colour sample comes first with all four components,
      // and the residency fetch second with a single unsigned integer.
      ASSERT_EQ(sams.size(), 2u);
      EXPECT_EQ(sams[0]->dsts[0]->wrmask, 0xf);
      EXPECT_EQ(sams[1]->dsts[0]->wrmask, 0x1);
      EXPECT_TRUE(sams[1]->flags & QSC_INSTR_RCK);
      EXPECT_EQ(sams[1]->cat5.type, (uint32_t)QSC_TYPE_U32);
      EXPECT_QSC_SSA_VALID(t.ctx->ir);
   }
   // A set of -1 means that the driver reserved no descriptor for framebuffer fetch, and the
   // binding is then -1 as well. The instruction must be marked bindless only in the other case.
   for (int set : {-1, 3}) {
      qsc_compiler_create_info ci = QscDevice::driver_create_info();
      ci.fb_fetch_set = set;
      ci.fb_fetch_binding = set < 0 ? -1 : 5;
      QscTranslate t(QSC_GEN7, ZUNA_SHADER_FRAGMENT, ci);
      tex(t, pyr_texop_txf_ms_fb, GLSL_SAMPLER_DIM_2D,
          {{pyr_tex_src_coord, t.uniform(2)}, {pyr_tex_src_ms_index, t.uniform(1)}}, false, false, pyr_type_float32);
      ASSERT_TRUE(t.translate()) << set;
      qsc_instr *isamm = nullptr;
      qsc_foreach_instr (i, &t.block->instr_list)
         if (i->opc == OPC_ISAMM)
            isamm = i;
      ASSERT_TRUE(isamm) << set;
      EXPECT_TRUE(isamm->flags & QSC_INSTR_S2EN);
      EXPECT_EQ((isamm->flags & QSC_INSTR_B) != 0, set >= 0);
      if (set >= 0) {
         EXPECT_EQ(isamm->cat5.desc_base, 3u);
      }
      EXPECT_EQ(t.v->num_samplers, 1);
      EXPECT_QSC_SSA_VALID(t.ctx->ir);
   }
}

/* Generations 4 and 5 size images through getsize: the coordinates, with
 * the layer count of an array from the fourth component. */
TEST(QscTranslateTex, ImageSizeThroughTheTextureUnit)
{
   QscTranslate t(QSC_GEN5);
   // Marked before the constants are made, so the level and the image index appear in the listing
   // too.
   t.mark();
   pyr_def *lod = pyr_imm_int(&t.b, 0);
   pyr_def *image = pyr_imm_int(&t.b, 1);
   // The slot pair in the listing holds 0 although the image index is 1, and num_samplers ends at
   // 1: the image was given texture slot 0. The last move copies ssa_11, the fourth component, as
   // the layer count, while width and height are used directly from the first two splits.
   _pyr_build_image_size(&t.b, 3, image, lod,
                         {.image_dim = GLSL_SAMPLER_DIM_2D, .image_array = 1});
   ASSERT_TRUE(t.translate());
   EXPECT_EQ(t.text(), "mov.u32u32 ssa_1, imm[0.000000,0,0x0]\n"
                       "mov.u32u32 ssa_2, imm[0.000000,1,0x1]\n"
                       "mov.u16u16 hssa_3, himm[0.000000,0,0x0]\n"
                       "mov.u16u16 hssa_4, himm[0.000000,0,0x0]\n"
                       "_meta:collect hssa_5 (wrmask=0x3), hssa_3, hssa_4\n"
                       "mov.u32u32 ssa_6, imm[0.000000,0,0x0]\n"
                       "getsize.a.s2en (u32)(xyzw)ssa_7 (wrmask=0xf), hssa_5 (wrmask=0x3), ssa_6\n"
                       "_meta:split ssa_8, ssa_7 (wrmask=0xf), off=0\n"
                       "_meta:split ssa_9, ssa_7 (wrmask=0xf), off=1\n"
                       "_meta:split ssa_10, ssa_7 (wrmask=0xf), off=2\n"
                       "_meta:split ssa_11, ssa_7 (wrmask=0xf), off=3\n"
                       "mov.u32u32 ssa_12, ssa_11\n");
   EXPECT_EQ(t.v->num_samplers, 1);
   EXPECT_QSC_SSA_VALID(t.ctx->ir);
}

TEST(QscTranslateTex, Errors)
{
   // Returns a builder for a prefetch with one source it must refuse. An offset needs two
   // components to match the 2D coordinate, the other sources one. The source type is captured by
   // value because the builder runs after this call has returned.
   auto prefetch_with = [](pyr_tex_src_type extra) {
      return [extra](QscTranslate &t) {
         tex(t, pyr_texop_tex_prefetch, GLSL_SAMPLER_DIM_2D,
             {{pyr_tex_src_coord, t.uniform(2)}, {extra, t.uniform(extra == pyr_tex_src_offset ? 2 : 1)}});
      };
   };
   run_errors({
      {"prefetch with bias", prefetch_with(pyr_tex_src_bias), nullptr, "failed assert: !has_bias"},
      {"prefetch with lod", prefetch_with(pyr_tex_src_lod), nullptr, "failed assert: !has_lod"},
      {"prefetch with comparator", prefetch_with(pyr_tex_src_comparator), nullptr, "failed assert: !compare"},
      {"prefetch with offset", prefetch_with(pyr_tex_src_offset), nullptr, "failed assert: !has_off"},
      {"prefetch with texture offset", prefetch_with(pyr_tex_src_texture_offset), nullptr,
       "failed assert: pyr_tex_instr_src_index(tex, pyr_tex_src_texture_offset) < 0"},
      {"txs without lod", [](QscTranslate &t) { tex(t, pyr_texop_txs, GLSL_SAMPLER_DIM_2D, {}); }, nullptr,
       "failed assert: lod_idx >= 0"},
      {"unhandled source", [](QscTranslate &t) {
          tex(t, pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, t.uniform(2)}, {pyr_tex_src_plane, t.uniform(1)}});
       }, nullptr, "Unhandled PYR tex src type: "},
      {"unhandled op", [](QscTranslate &t) {
          // The expected text ends in the operation's number, not its name, so it has to be
          // updated if the order of the pyr_texop values changes.
          tex(t, pyr_texop_samples_identical, GLSL_SAMPLER_DIM_MS, {{pyr_tex_src_coord, t.uniform(2)}});
       }, nullptr, "Unhandled PYR tex type: 13"},
   }, kGens[0], ZUNA_SHADER_FRAGMENT);
   // A separate call because the stage applies to a whole run: the cases above are fragment
   // shaders, and this one needs the default compute stage.
   run_errors({{"framebuffer fetch in a compute shader", [](QscTranslate &t) {
      tex(t, pyr_texop_txf_ms_fb, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, t.uniform(2)}, {pyr_tex_src_ms_index, t.uniform(1)}});
   }, nullptr, "failed assert: ctx->so->type == ZUNA_SHADER_FRAGMENT"}});
}

/* Constants and undefined values: one immediate move per component in the
 * width of the value (booleans in the boolean type's, 64 bits as a pair). */
TEST(QscTranslateDispatch, ConstantsAndUndefs)
{
   run_cases({
      {"constants", [](QscTranslate &t) {
          t.mark();
          pyr_imm_true(&t.b);
          pyr_imm_intN_t(&t.b, 0x81, 8);
          pyr_imm_intN_t(&t.b, 0x1234, 16);
          // The low word comes first: 0x100000002 gives moves of 2 and then 1, collected in that
          // order. Swapped words would read as 0x200000001.
          pyr_imm_intN_t(&t.b, 0x100000002ull, 64);
       },
       "mov.u16u16 hssa_1, himm[0.000000,1,0x1]\n"
       "mov.u8u8 hssa_2, himm[0.000000,129,0x81]\n"
       "mov.u16u16 hssa_3, himm[0.000000,4660,0x1234]\n"
       "mov.u32u32 ssa_4, imm[0.000000,2,0x2]\n"
       "mov.u32u32 ssa_5, imm[0.000000,1,0x1]\n"
       "_meta:collect ssa_6 (wrmask=0x3), ssa_4, ssa_5\n"},
      {"undefs", [](QscTranslate &t) {
          // The undefined values read as 0. The listing has the 32-bit one first although it is
          // built second, so its order cannot be read as build order here.
          t.mark();
          pyr_undef(&t.b, 2, 16);
          pyr_undef(&t.b, 1, 32);
       },
       "mov.u32u32 ssa_1, imm[0.000000,0,0x0]\n"
       "mov.u16u16 hssa_2, himm[0.000000,0,0x0]\n"
       "mov.u16u16 hssa_3, himm[0.000000,0,0x0]\n"},
      {"txs of a 2D array", [](QscTranslate &t) {
          pyr_def *lod = t.uniform();
          t.mark();
          tex(t, pyr_texop_txs, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_lod, lod}}, true, false, pyr_type_int32);
       },
       "mov.u16u16 hssa_3, himm[0.000000,1,0x1]\n"
       "mov.u16u16 hssa_4, himm[0.000000,1,0x1]\n"
       "_meta:collect hssa_5 (wrmask=0x3), hssa_3, hssa_4\n"
       "getsize.a.s2en (s32)(xyzw)ssa_6 (wrmask=0xf), hssa_5 (wrmask=0x3), ssa_2\n"
       "_meta:split ssa_7, ssa_6 (wrmask=0xf), off=0\n"
       "_meta:split ssa_8, ssa_6 (wrmask=0xf), off=1\n"
       "_meta:split ssa_9, ssa_6 (wrmask=0xf), off=2\n"
       "_meta:split ssa_10, ssa_6 (wrmask=0xf), off=3\n"},
   });
   run_errors({{"halt", [](QscTranslate &t) { pyr_jump(&t.b, pyr_jump_halt); }, nullptr,
                "Unhandled PYR jump type: 1"}});
}

/* Phis: one meta-instruction per component with a slot per IR source and
 * the IR phi remembered (shared when uniform and the scalar ALU exists); a
 * one-source phi of the same divergence is its source's value. */
TEST(QscTranslateDispatch, Phis)
{
   for (const Row &g : kGens) {
      QscTranslate t(g.gpu, g.chip);
      // The compare and all operands are uniform, so the merged value is uniform as well, which is
      // what makes the phi a candidate for shared registers.
      pyr_def *rhs = t.uniform();
      pyr_def *lhs = t.uniform();
      pyr_def *c = pyr_ilt(&t.b, lhs, rhs);
      pyr_def *x = t.uniform(2), *y = t.uniform(2);
      pyr_if *nif = pyr_push_if(&t.b, c);
      pyr_def *a = pyr_fadd(&t.b, x, y);
      pyr_push_else(&t.b, nif);
      pyr_def *d = pyr_fmul(&t.b, x, y);
      pyr_pop_if(&t.b, nif);
      pyr_if_phi(&t.b, a, d);
      ASSERT_TRUE(t.translate()) << g.name;
      /* the then and else blocks, then the merge block */
      pyr_function_impl *impl = pyr_shader_get_entrypoint(t.ctx->s);
      qsc_block *merge = nullptr;
      // Visits the blocks after the entry in control-flow order, translating each, because the
      // merge block comes after the two branches whose values it joins. The loop ends at the first
      // block that begins with a phi; not finding one fails the assertion after it.
      for (pyr_block *pb = pyr_block_cf_tree_next(pyr_start_block(impl)); pb; pb = pyr_block_cf_tree_next(pb)) {
         qsc_block *qb = t.emit_block(pb);
         ASSERT_FALSE(t.ctx->error) << g.name;
         if (!pyr_block_first_instr(pb) || pyr_block_first_instr(pb)->type != pyr_instr_type_phi)
            continue;
         merge = qb;
         break;
      }
      ASSERT_TRUE(merge) << g.name;
      std::vector<qsc_instr *> phis;
      qsc_foreach_instr (i, &merge->instr_list)
         if (i->opc == OPC_META_PHI)
            phis.push_back(i);
      ASSERT_EQ(phis.size(), 2u) << g.name;
      // Of the three devices only generation 6 (gpu 630) lacks the scalar ALU, so its phis must
      // use ordinary registers.
      const bool shared = g.gpu != 630;
      for (unsigned i = 0; i < 2; i++) {
         EXPECT_EQ(phis[i]->phi.comp, i);
         EXPECT_TRUE(phis[i]->phi.pyr_phi);
         EXPECT_EQ(phis[i]->num_srcs, 0u) << "sources come once every block is translated";
         EXPECT_EQ((phis[i]->dsts[0]->flags & QSC_REG_SHARED) != 0, shared) << g.name;
      }
   }
}

/* ------------------------------------------------------------- intrinsics */


TEST(QscTranslateIntrinsic, Forms)
{
   run_cases({
      {"two front-face reads", [](QscTranslate &t) {
          // A single input hssa_1 serves both reads, while each read makes its own comparison with
          // 0: an input of 0 means front-facing.
          t.mark();
          _pyr_build_load_front_face(&t.b, 1);
          _pyr_build_load_front_face(&t.b, 1);
       },
       "_meta:in hssa_1\n"
       "mov.u16u16 hssa_2, himm[0.000000,0,0x0]\n"
       "cmps.s.eq hssa_3, hssa_1, hssa_2\n"
       "mov.u16u16 hssa_4, himm[0.000000,0,0x0]\n"
       "cmps.s.eq hssa_5, hssa_1, hssa_4\n"},
      {"frag size of view 2", [](QscTranslate &t) {
          pyr_def *view = pyr_imm_int(&t.b, 2);
          t.mark();
          _pyr_build_load_frag_size_qsc(&t.b, view);
       },
       "mov.f32f32 ssa_2, c10.x, rpt: first\n"
       "mov.f32f32 ssa_3, c10.y, rpt: 2\n"},
      {"frag size of a dynamic view", [](QscTranslate &t) {
          // The constant index is the view times 8, by the shift of 3, plus 24. For view 2 that is
          // 40, and with four constants to a register this is c10.x, the very register the
          // constant case above reads; y follows at offset 25.
          pyr_def *view = t.uniform();
          t.mark();
          _pyr_build_load_frag_size_qsc(&t.b, view);
       },
       "cov.u32s16 hssa_3, ssa_2\n"
       "mov.s16s16 hssa_4, himm[0.000000,3,0x3]\n"
       "shl.b hssa_5, hssa_3, hssa_4\n"
       "mov.s16s16 hssa_6(r61.x), hssa_5\n"
       "mov.u32u32 ssa_7, c<a0.x + 24>, hssa_6(r61.x)\n"
       "mov.u32u32 ssa_8, c<a0.x + 25>, hssa_6(r61.x)\n"},
      {"16-bit fmin reduce", [](QscTranslate &t) {
          // The reduction starts from 0x7c00, positive infinity as a 16-bit float, which leaves
          // every other operand of a minimum unchanged. The macro works with a 32-bit shared
          // register, so the result is narrowed at the end.
          pyr_def *x = pyr_u2f16(&t.b, t.varying(0, 16));
          t.mark();
          _pyr_build_reduce(&t.b, x, {.reduction_op = pyr_op_fmin});
       },
       "mov.u32u32 sssa_8, imm[0.000000,31744,0x7c00]\n"
       "scan.macro.min.f (early_clobber)hssa_9, hssa_9, (tied)sssa_9, hssa_7, (tied)sssa_8\n"
       "cov.u32u16 shssa_10, sssa_9\n"},
      {"kills", [](QscTranslate &t) {
          pyr_def *y = t.varying(1);
          pyr_def *x = t.varying(0);
          pyr_def *p = pyr_ilt(&t.b, x, y);
          // The condition is turned into a predicate once, and both instructions read pssa_12. The
          // kill and demote pair appears twice in the listing, the second time as a repeat at the
          // end, and the golden text has to carry both.
          t.mark();
          _pyr_build_terminate_if(&t.b, p);
          _pyr_build_demote_if(&t.b, p);
       },
       "mov.u16u16 hssa_11, himm[0.000000,0,0x0]\n"
       "cmps.s.ne pssa_12, hssa_10, hssa_11\n"
       "kill pssa_12\n"
       "demote pssa_12\n"
       "kill pssa_12\n"
       "demote pssa_12\n"},
      {"sample barycentrics", [](QscTranslate &t) {
          // The input is one register pair with mask 0x3. It is split into components and
          // collected again, as a vector result is passed on by component.
          t.mark();
          _pyr_build_load_barycentric_sample(&t.b, {.interp_mode = INTERP_MODE_SMOOTH});
       },
       "_meta:in ssa_1 (wrmask=0x3)\n"
       "_meta:split ssa_2, ssa_1 (wrmask=0x3), off=0\n"
       "_meta:split ssa_3, ssa_1 (wrmask=0x3), off=1\n"
       "_meta:collect ssa_4 (wrmask=0x3), ssa_2, ssa_3\n"},
   }, ZUNA_SHADER_FRAGMENT);
}

/* Reading another invocation: movs from an address register for a dynamic
 * invocation, from the value for a constant one; quad broadcasts narrow the
 * lane to the value's width. */
TEST(QscTranslateIntrinsic, Subgroups)
{
   run_cases({
      {"read_invocation", [](QscTranslate &t) {
          pyr_def *v = t.varying(0), *inv = t.uniform(), *k = pyr_imm_int(&t.b, 3);
          t.mark();
          // The dynamic invocation (ssa_7) is narrowed to 16 bits and moved into the address
          // register r61.x before movs can use it. The constant 3 needs neither step and is read
          // straight from ssa_8.
          _pyr_build_read_invocation(&t.b, v, inv);
          _pyr_build_read_invocation(&t.b, v, k);
       },
       "cov.u32s16 hssa_9, ssa_7\n"
       "mov.s16s16 hssa_10(r61.x), hssa_9\n"
       "movs.u32u32 sssa_11, ssa_5, hssa_10(r61.x)\n"
       "movs.u32u32 sssa_12, ssa_5, ssa_8\n"},
      {"16-bit quad broadcast", [](QscTranslate &t) {
          pyr_def *v = t.varying(0, 16), *lane = t.varying(1);
          t.mark();
          _pyr_build_quad_broadcast(&t.b, v, lane);
       },
       "cov.u32u16 hssa_11, ssa_10\n"
       "quad_shuffle.brcst (u16)(x)hssa_12, hssa_6, hssa_11\n"},
      {"inclusive imul scan", [](QscTranslate &t) {
          pyr_def *v = t.varying(0);
          t.mark();
          // A product starts from 1, so the first invocation gets its own value back. Unlike the
          // reduce case, the result read afterwards is ssa_7, an ordinary register, since a scan
          // differs per invocation.
          _pyr_build_inclusive_scan(&t.b, v, {.reduction_op = pyr_op_imul});
       },
       "mov.u32u32 sssa_6, imm[0.000000,1,0x1]\n"
       "scan.macro.mul.u (early_clobber)ssa_7, (early_clobber)ssa_7, (tied)sssa_7, ssa_5, (tied)sssa_6\n"
       "mov.u32u32 ssa_8, ssa_7\n"},
   });
}

/* Inputs and outputs go to their emitters, which fill the pending result
 * and the context's per-component tables. */
TEST(QscTranslateIntrinsic, InputsAndOutputs)
{
   for (const Row &g : kGens) {
      QscTranslate t(g.gpu, g.chip, ZUNA_SHADER_VERTEX);
      // The counts are set by hand because the input and output intrinsics are built directly,
      // without declared variables to derive them from.
      t.b.shader->num_inputs = 1;
      t.b.shader->num_outputs = 1;
      pyr_io_semantics in = {};
      in.location = VERT_ATTRIB_GENERIC0;
      pyr_def *v = _pyr_build_load_input(&t.b, 4, 32, pyr_imm_int(&t.b, 0),
                                         {.io_semantics = pyr_io_semantics_pack(in)});
      pyr_io_semantics out = {};
      out.location = VARYING_SLOT_POS;
      pyr_def *offset = pyr_imm_int(&t.b, 0);
      pyr_def *sum = pyr_fadd(&t.b, v, v);
      _pyr_build_store_output(&t.b, sum, offset,
                              {.write_mask = 0xf, .io_semantics = pyr_io_semantics_pack(out)});
      ASSERT_TRUE(t.translate()) << g.name;
      // A vec4 add is done per component, giving four instructions. The output table then points
      // at those adds themselves, with no moves in between, at indices 0 to 3 for location 0.
      EXPECT_EQ(count(t, OPC_ADD_F), 4u);
      for (unsigned c = 0; c < 4; c++) {
         ASSERT_TRUE(t.ctx->inputs[c]) << c;
         ASSERT_TRUE(t.ctx->outputs[c]) << c;
         EXPECT_EQ(t.ctx->outputs[c]->opc, OPC_ADD_F);
      }
      EXPECT_EQ(t.v->inputs_count, 1u);
      EXPECT_QSC_SSA_VALID(t.ctx->ir);
   }
}

/* Prefetch hints: kept instructions with placeholder destinations. */
TEST(QscTranslateIntrinsic, PrefetchHints)
{
   run_cases({
      {"hints", [](QscTranslate &t) {
          // The descriptor sets show up as the base suffix: set 1 gives base1 for the buffer, set
          // 0 gives base0 for the others. The combined hint names sampler 4 and texture 3 as s#4
          // and t#3. All three hints are listed a second time at the end, so both runs belong to
          // the golden text.
          pyr_def *ubo = _pyr_build_bindless_resource_qsc(&t.b, pyr_imm_int(&t.b, 2), {.desc_set = 1});
          pyr_def *tx = _pyr_build_bindless_resource_qsc(&t.b, pyr_imm_int(&t.b, 3), {.desc_set = 0});
          pyr_def *sp = _pyr_build_bindless_resource_qsc(&t.b, pyr_imm_int(&t.b, 4), {.desc_set = 0});
          t.mark();
          _pyr_build_prefetch_ubo_qsc(&t.b, ubo);
          _pyr_build_prefetch_tex_qsc(&t.b, tx);
          _pyr_build_prefetch_sam_qsc(&t.b, tx, sp);
       },
       "mov.u32u32 ssa_4, imm[0.000000,0,0x0]\n"
       "ldc.offset0.base1 (dummy)r63.x, ssa_1, ssa_4\n"
       "resinfo.base0 (dummy)r63.x, ssa_2\n"
       "sam.base0 (f32)(xyzw)(dummy)r63.x (wrmask=0xf), (dummy)sr48.x, s#4, t#3\n"
       "ldc.offset0.base1 (dummy)r63.x, ssa_1, ssa_4\n"
       "resinfo.base0 (dummy)r63.x, ssa_2\n"
       "sam.base0 (f32)(xyzw)(dummy)r63.x (wrmask=0xf), (dummy)sr48.x, s#4, t#3\n"},
   });
}

/* The system-value inputs that depend on the generation or are shared. */
TEST(QscTranslateIntrinsic, SystemValues)
{
   {
      /* the sample barycentrics without multisampling: the pixel ones up to
       * generation 5, the sample ones after */
      for (auto [gpu, chip, sv] : {std::tuple{QSC_GEN5, SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL},
                                   std::tuple{QSC_GEN6, SYSTEM_VALUE_BARYCENTRIC_PERSP_SAMPLE}}) {
         QscTranslate t(gpu, chip, ZUNA_SHADER_FRAGMENT);
         _pyr_build_load_barycentric_sample(&t.b, {.interp_mode = INTERP_MODE_SMOOTH});
         ASSERT_TRUE(t.translate()) << gpu;
         ASSERT_EQ(t.ctx->ir->inputs_count, 1u);
         EXPECT_EQ(t.ctx->ir->inputs[0]->input.sysval, (uint32_t)sv) << gpu;
      }
   }
   {
      /* the workgroup id: a shared input with a shared register file, three
       * driver parameters 12 to 14 without */
      QscTranslate t6(QSC_GEN6), t4(QSC_GEN4);
      for (QscTranslate *t : {&t6, &t4}) {
         t->mark();
         _pyr_build_load_workgroup_id(&t->b, 32);
         ASSERT_TRUE(t->translate());
      }
      ASSERT_EQ(t6.ctx->ir->inputs_count, 1u);
      EXPECT_EQ(t6.ctx->ir->inputs[0]->input.sysval, (uint32_t)SYSTEM_VALUE_WORKGROUP_ID);
      EXPECT_EQ(t6.ctx->ir->inputs[0]->dsts[0]->flags & QSC_REG_SHARED, unsigned(QSC_REG_SHARED));
      EXPECT_EQ(t6.ctx->ir->inputs[0]->dsts[0]->wrmask, 0x7);
      EXPECT_EQ(t4.ctx->ir->inputs_count, 0u);
      // With four constants to a register, c7.x to c7.z are constants 28 to 30. They hold driver
      // parameters 12 to 14, so the driver's block starts at 16 in this fixture.
      EXPECT_EQ(t4.text(), "mov.f32f32 ssa_1, c7.x, rpt: first\n"
                           "mov.f32f32 ssa_2, c7.y, rpt: 1\n"
                           "mov.f32f32 ssa_3, c7.z, rpt: 2\n");
   }
   {
      /* one front-face input however often it is read */
      QscTranslate t(QSC_GEN7, ZUNA_SHADER_FRAGMENT);
      // The golden listing of two reads covers the IR; here the checks are on the tables, where a
      // second input would take a register row of its own.
      _pyr_build_load_front_face(&t.b, 1);
      _pyr_build_load_front_face(&t.b, 1);
      ASSERT_TRUE(t.translate());
      EXPECT_EQ(t.ctx->ir->inputs_count, 1u);
      EXPECT_EQ(t.v->inputs_count, 1u);
      EXPECT_TRUE(t.v->frag_face);
   }
   {
      /* the vertex id and its zero-based form share one input: the first
       * read decides which */
      QscTranslate t(QSC_GEN6, ZUNA_SHADER_VERTEX);
      // Both reads use the same form on purpose: once the first has settled the input, asking for
      // the other form is an error, which the Errors test below covers.
      _pyr_build_load_vertex_id(&t.b);
      _pyr_build_load_vertex_id(&t.b);
      ASSERT_TRUE(t.translate());
      ASSERT_EQ(t.ctx->ir->inputs_count, 1u);
      EXPECT_EQ(t.ctx->ir->inputs[0]->input.sysval, (uint32_t)SYSTEM_VALUE_VERTEX_ID);
   }
   {
      QscTranslate t(QSC_GEN6, ZUNA_SHADER_FRAGMENT);
      pyr_def *y = t.uniform();
      pyr_def *x = t.uniform();
      pyr_def *p = pyr_ilt(&t.b, x, y);
      _pyr_build_demote_if(&t.b, p);
      ASSERT_TRUE(t.translate());
      EXPECT_TRUE(t.v->has_discard);
      // A demote has no result that anything reads, so it has to be listed among the block's kept
      // instructions to survive the removal of unused ones.
      EXPECT_EQ(t.block->keeps_count, 1u);
   }
}

TEST(QscTranslateIntrinsic, Errors)
{
   run_errors({
      {"vertex id and zero-based vertex id", [](QscTranslate &t) {
          // The order is zero-based first, then plain: the shared input is already the zero-based
          // one when the second read asks for the other kind.
          _pyr_build_load_vertex_id_zero_base(&t.b);
          _pyr_build_load_vertex_id(&t.b);
       }, nullptr, "reads both the vertex id and the zero-based vertex id"},
      {"unhandled", [](QscTranslate &t) { _pyr_build_load_sample_pos(&t.b); }, nullptr,
       "Unhandled intrinsic type: load_sample_pos"},
   }, kGens[0], ZUNA_SHADER_VERTEX);
   /* generation 3 has no memory operations table */
   run_errors({{"global load on generation 3", [](QscTranslate &t) {
      // The 64-bit address is packed from two 32-bit halves, as in the sweep's operand helper. The
      // device is given in place because generation 3 is not one of the rows in kGens.
      pyr_def *hi = t.varying(1);
      pyr_def *lo = t.varying(0);
      _pyr_build_load_global(&t.b, 1, 32, pyr_pack_64_2x32_split(&t.b, lo, hi), {});
   }, nullptr, "load_global has no form on generation 3"}}, Row{330, 0x30300ffull, "gen3"});
   run_errors({{"register element past the array", nullptr, after_prep([](pyr_builder *b) {
      // An array of two elements has the valid indices 0 and 1, so the load with base 2 is the
      // first one out of range.
      pyr_def *reg = _pyr_build_decl_reg(b, 32, {.num_components = 1, .num_array_elems = 2, .bit_size = 32});
      _pyr_build_load_reg(b, 1, 32, reg, {.base = 2});
   }), "failed assert: n < arr->length"}});
}

/* ------------------------------------------------------------------ sweep */

/* A divergent operand of an ALU type (unsized operands take `bits`). */
pyr_def *operand(QscTranslate &t, pyr_alu_type type, unsigned bits, unsigned c)
{
   // A type with a fixed size overrules the requested width; only unsized types follow it.
   const unsigned sized = pyr_alu_type_get_type_size(type);
   if (sized)
      bits = sized;
   // Conditions come from a compare, because a varying has no 1-bit form. Operand c compares
   // varying c % 3 with the one after it, wrapping around: operand 2 compares varying 2 with
   // varying 0, so the two sides are never the same input.
   if (bits == 1 || (pyr_alu_type_get_base_type(type) == pyr_type_bool && !sized)) {
      pyr_def *y = t.varying((c + 1) % 3);
      pyr_def *x = t.varying(c % 3);
      return pyr_ilt(&t.b, x, y);
   }
   if (bits == 64) {
      pyr_def *hi = t.varying(1);
      pyr_def *lo = t.varying(0);
      return pyr_pack_64_2x32_split(&t.b, lo, hi);
   }
   return t.varying(c % 3, bits);
}

/* Whatever the translation fails with, as text. */
std::string failure(QscTranslate &t, bool ok)
{
   return ok ? std::string() : qsc_test_log_errors();
}

TEST(QscTranslateSweep, AluOperations)
{
   for (const Row &g : kGens) {
      unsigned fixtures = 0;
      // Translates one operation at one width in a fresh shader. The ASSERT inside returns only
      // from this lambda, so the sweep goes on with the next operation.
      auto one = [&](pyr_op op, unsigned bits) {
         LogCapture log;
         QscTranslate t(g.gpu, g.chip);
         const pyr_op_info &info = pyr_op_infos[op];
         pyr_def *src[4] = {};
         // pyr_build_alu takes four sources at most; those beyond the operation's own count stay
         // null.
         for (unsigned i = 0; i < info.num_inputs && i < 4; i++)
            src[i] = operand(t, info.input_types[i], bits, i);
         ASSERT_TRUE(pyr_build_alu(&t.b, op, src[0], src[1], src[2], src[3])) << info.name;
         const bool ok = t.translate();
         EXPECT_TRUE(ok) << info.name << " " << bits << " " << g.name << ": " << failure(t, ok);
         EXPECT_EQ(qsc_test_log_errors().find("Unhandled"), std::string::npos) << info.name;
         EXPECT_QSC_SSA_VALID(t.ctx->ir);
         fixtures++;
      };
      for (const qsc_checked_alu &a : qsc_checked_alus) {
         const int op = qsc_checker_op(a.op);
         ASSERT_GE(op, 0) << a.op;
         // No size bits means a single run at 32 bits. Otherwise bit k stands for 8 << k bits, so
         // a mask of 6 runs 16 and 32 and skips 8.
         if (!a.sizes)
            one((pyr_op)op, 32);
         for (unsigned k = 0; k < 3; k++)
            if (a.sizes & (1u << k))
               one((pyr_op)op, 8u << k);
      }
      // An otherwise unused translation, made only to ask its compiler whether the device has the
      // dot products.
      QscTranslate probe(g.gpu, g.chip);
      if (qsc_checker_has_dot(probe.dev.compiler))
         for (const char *d : qsc_checked_dots)
            one((pyr_op)qsc_checker_op(d), 32);
      // A floor on the number of fixtures, so that a table that shrank or was left empty cannot
      // make the sweep pass without testing much.
      EXPECT_GT(fixtures, 150u);
   }
}

/* A 64-bit float operation left for the driver's emulation fails the
 * translation instead of computing on one word of each operand. */
TEST(QscTranslateSweep, DoublesAreRefused)
{
   for (const Row &g : kGens) {
      LogCapture log;
      QscTranslate t(g.gpu, g.chip);
      pyr_def *d = pyr_pack_64_2x32_split(&t.b, t.varying(0), t.varying(1));
      // Both operations are 64-bit float ones, and the expected text stops after the letter f, so
      // it matches whether the add or the compare is refused first.
      pyr_def *eq = pyr_feq(&t.b, d, pyr_fadd(&t.b, d, d));
      _pyr_build_store_global(&t.b, pyr_b2i32(&t.b, eq), pyr_imm_intN_t(&t.b, 0x1000, 64),
                              {.write_mask = 1, .align_mul = 4});
      EXPECT_FALSE(t.translate()) << g.name;
      EXPECT_NE(qsc_test_log_errors().find("Unhandled ALU op: f"), std::string::npos) << qsc_test_log_errors();
   }
}

/* Sources of the sweep's intrinsics that are conditions. */
bool condition_source(const char *name, unsigned i)
{
   // A pair of intrinsic name and source index is needed because one intrinsic can mix conditions
   // and values: read_invocation_cond_qsc takes its condition as source 1, and its source 0 is an
   // ordinary value.
   static const struct {
      const char *name;
      unsigned src;
   } rows[] = {{"ballot", 0},       {"vote_any", 0},      {"vote_all", 0},
               {"demote_if", 0},    {"terminate_if", 0},  {"read_invocation_cond_qsc", 1}};
   for (auto r : rows)
      if (!strcmp(r.name, name) && r.src == i)
         return true;
   return false;
}

void set_index(uint32_t *ci, const pyr_intrinsic_info &info, pyr_intrinsic_index_flag kind, uint32_t v)
{
   // The map holds the slot number plus one, and 0 when the intrinsic lacks that index. A stored 3
   // writes ci[2]; a 0 is skipped, which lets the sweep set every index it knows without asking
   // first.
   if (info.index_map[kind])
      ci[info.index_map[kind] - 1] = v;
}

TEST(QscTranslateSweep, Intrinsics)
{
   for (const Row &g : kGens) {
      for (const qsc_checked_intrinsic &c : qsc_checked_intrinsics) {
         const int k = qsc_checker_intrinsic(c.name);
         ASSERT_GE(k, 0) << c.name;
         const pyr_intrinsic_info &info = pyr_intrinsic_infos[k];
         for (unsigned bits : {16u, 32u, 0u}) {
            // The size bits are coded as in the ALU table: 16 >> 3 = 2 and 32 >> 3 = 4. With a
            // mask of 4 only the 32-bit run takes place, and the 0 entry is skipped since 0 >> 3
            // matches no bit. Without size bits it is the other way round, and only the 0 entry
            // runs.
            if (c.sizes ? !(c.sizes & (bits >> 3)) : bits != 0)
               continue;
            LogCapture log;
            QscTranslate t(g.gpu, g.chip, c.stage);
            const unsigned value_bits = bits ? bits : 32;
            pyr_def *srcs[PYR_INTRINSIC_MAX_SRCS] = {};
            for (unsigned i = 0; i < info.num_srcs; i++) {
               // A component count of 0 or less means that the intrinsic does not fix it, and one
               // component is then used.
               const int n = info.src_components[i] > 0 ? info.src_components[i] : 1;
               if (condition_source(c.name, i)) {
                  pyr_def *y = t.varying(1);
                  pyr_def *x = t.varying(0);
                  srcs[i] = pyr_ilt(&t.b, x, y);
               } else if (!strcmp(c.name, "load_const_qsc") || !strcmp(c.name, "copy_push_const_to_uniform_qsc")) {
                  // These two intrinsics get a constant 0 as each source in place of a varying.
                  srcs[i] = pyr_imm_int(&t.b, 0);
               } else {
                  pyr_def *comps[4];
                  // Only the source that sets the intrinsic's bit size takes the width under test;
                  // addresses, lanes and other sources stay at 32 bits.
                  for (int j = 0; j < n && j < 4; j++)
                     comps[j] = t.varying((unsigned)j % 3, (int)i == info.bit_size_src ? value_bits : 32);
                  srcs[i] = n == 1 ? comps[0] : pyr_vec(&t.b, comps, (unsigned)n);
               }
            }
            uint32_t ci[PYR_INTRINSIC_MAX_CONST_INDEX] = {};
            set_index(ci, info, PYR_INTRINSIC_INTERP_MODE, INTERP_MODE_SMOOTH);
            set_index(ci, info, PYR_INTRINSIC_REDUCTION_OP, pyr_op_iadd);
            set_index(ci, info, PYR_INTRINSIC_CLUSTER_SIZE, 4);
            set_index(ci, info, PYR_INTRINSIC_BASE, 16);
            set_index(ci, info, PYR_INTRINSIC_RANGE, 4);
            set_index(ci, info, PYR_INTRINSIC_UCP_ID, 1);
            set_index(ci, info, PYR_INTRINSIC_DRIVER_LOCATION, 2);
            unsigned dest_bits = 0;
            // The width is passed as 0 when it follows from a source. Otherwise it is the width
            // under test, and where there is none, 1 bit if the intrinsic allows it and 32 if not.
            // An intrinsic whose only result is a boolean would be built wrongly with 32.
            if (info.has_dest)
               dest_bits = info.bit_size_src >= 0 ? 0 : bits ? bits : (info.dest_bit_sizes & 1) ? 1 : 32;
            _pyr_build_intrinsic(&t.b, (pyr_intrinsic_op)k, info.dest_components ? 0 : 1, dest_bits, srcs, ci);
            const bool ok = t.translate();
            EXPECT_TRUE(ok) << c.name << " " << bits << " " << g.name << ": " << failure(t, ok);
            EXPECT_EQ(qsc_test_log_errors().find("Unhandled"), std::string::npos) << c.name;
            EXPECT_QSC_SSA_VALID(t.ctx->ir);
         }
      }
   }
}

} // namespace

} // namespace qsc_translate_test

// Test programs compile in batches of files: this file's macros end here.
#undef QSC_GEN4
#undef QSC_GEN5
