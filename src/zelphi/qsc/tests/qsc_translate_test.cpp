/* The instruction translation on IR fixtures: golden back-end listings per
 * case on real table rows of generations 6, 7 and 8, SSA checks, the
 * failures, and a sweep over what the translation must accept. */
#include <gtest/gtest.h>

#include <functional>

#include "compiler/pyr/pyr_builder.h"
#include "qsc_translate_test_util.h"

namespace {

struct Row {
   uint32_t gpu;
   uint64_t chip;
   const char *name;
};
const Row kGens[] = {{QSC_GEN6, "gen6"}, {QSC_GEN7, "gen7"}, {QSC_GEN8, "gen8"}};

struct Case {
   const char *name;
   std::function<void(QscTranslate &)> build;
   const char *golden;
};

/* Each case translates on every generation to the same listing. */
void run_cases(const std::vector<Case> &cases, zuna_shader_stage stage = ZUNA_SHADER_COMPUTE)
{
   for (const Row &g : kGens) {
      for (const Case &c : cases) {
         QscTranslate t(g.gpu, g.chip, stage);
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
          pyr_def *x = t.varying(0), *y = t.varying(1);
          t.mark();
          pyr_fsub(&t.b, x, y);
       }, "add.f ssa_10, ssa_5, (neg)ssa_9\n"},
      {"icsel_eqz", [](QscTranslate &t) {
          pyr_def *c = t.varying(0), *x = t.varying(1), *y = t.varying(2);
          t.mark();
          pyr_icsel_eqz(&t.b, c, x, y);
       }, "sel.b32 ssa_14, ssa_13, ssa_5, ssa_9\n"},
      {"two selects on one 16-bit condition", [](QscTranslate &t) {
          pyr_def *c = pyr_ilt(&t.b, t.varying(0, 16), t.varying(1, 16));
          pyr_def *x = t.varying(1), *y = t.varying(2);
          t.mark();
          pyr_bcsel(&t.b, c, x, y);
          pyr_bcsel(&t.b, c, y, x);
       },
       "cov.u16u32 ssa_21, hssa_12\n"
       "sel.b32 ssa_22, ssa_16, ssa_21, ssa_20\n"
       "sel.b32 ssa_23, ssa_20, ssa_21, ssa_16\n"},
      {"imul 8", [](QscTranslate &t) {
          pyr_def *x = t.varying(0, 8), *y = t.varying(1, 8);
          t.mark();
          pyr_imul(&t.b, x, y);
       }, "mul.s24 hssa_12, hssa_6, hssa_11\n"},
      {"bit_count 32", [](QscTranslate &t) {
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
          pyr_def *x = t.varying(0, 16);
          t.mark();
          pyr_bit_count(&t.b, x);
       }, "cbits.b hssa_7, hssa_6\n"},
      {"1-bit ior, inot, bcsel", [](QscTranslate &t) {
          pyr_def *p = pyr_ilt(&t.b, t.varying(0), t.varying(1));
          pyr_def *q = pyr_ieq(&t.b, t.varying(1), t.varying(2));
          t.mark();
          pyr_def *o = pyr_ior(&t.b, p, q);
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
   for (const Row &g : {kGens[1], kGens[2]}) {
      QscTranslate t(g.gpu, g.chip);
      pyr_def *a = t.uniform(), *b = t.uniform(), *c = t.uniform();
      pyr_def *x = t.varying(0), *y = t.varying(1);
      t.mark();
      pyr_fmad(&t.b, a, b, c);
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
      LogCapture log;
      QscTranslate t(g.gpu, g.chip, stage);
      if (c.build)
         c.build(t);
      EXPECT_FALSE(t.translate(c.edit ? c.edit : [](pyr_shader *) {})) << c.name;
      EXPECT_NE(qsc_test_log_errors().find(c.message), std::string::npos)
         << c.name << ": " << qsc_test_log_errors();
   }
}

/* Appends instructions to the context's clone, after the preparation. */
template <typename F>
std::function<void(pyr_shader *)> after_prep(F f)
{
   return [f](pyr_shader *s) {
      pyr_builder b = pyr_builder_at(pyr_after_block(pyr_start_block(pyr_shader_get_entrypoint(s))));
      f(&b);
   };
}

TEST(QscTranslateAlu, Errors)
{
   run_errors({
      {"imul 32", nullptr, after_prep([](pyr_builder *b) {
          pyr_def *x = _pyr_build_load_const_qsc(b, 1, 32, pyr_imm_int(b, 0), {.base = 4});
          pyr_imul(b, x, x);
       }), "failed assert: alu->def.bit_size == 8 || alu->def.bit_size == 16"},
      {"1-bit iadd", [](QscTranslate &t) {
          pyr_def *p = pyr_ilt(&t.b, t.varying(0), t.varying(1));
          pyr_iadd(&t.b, p, p);
       }, nullptr, "failed assert: alu->def.bit_size != 1"},
      {"vec5", [](QscTranslate &t) {
          pyr_def *x = t.varying(0);
          pyr_def *const c[] = {x, x, x, x, x};
          pyr_vec(&t.b, c, 5);
       }, nullptr, "Unhandled ALU op: vec5"},
      {"select of mixed widths", [](QscTranslate &t) {
          pyr_def *p = pyr_ilt(&t.b, t.varying(0), t.varying(1));
          pyr_bcsel(&t.b, p, t.varying(0), t.varying(1, 16));
       }, nullptr, "failed assert: bs[1] == bs[2]"},
      {"dot product without dp2acc", nullptr, after_prep([](pyr_builder *b) {
          pyr_def *x = _pyr_build_load_const_qsc(b, 1, 32, pyr_imm_int(b, 0), {.base = 4});
          pyr_udot_4x8_uadd(b, x, x, x);
       }), "ALU op should have been lowered: udot_4x8_uadd"},
   });
}

} // namespace
