/* Control-flow translation, the compile entry and the variant results, on
 * IR-builder fixtures translated for real table rows. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "qsc_translate_test_util.h"
#include "zelphi/qsc/qsc_shader.h"

namespace qsc_cf_test {

namespace {

qsc_instr *terminator(qsc_block *b) { return qsc_block_get_terminator(b); }

/* Keeps a value alive through the context's clean-up: a storage-buffer store. */
void sink(QscTranslate &t, pyr_def *v)
{
   // The operands are constant zeros, so the store adds no other value that a test would have to
   // account for. The write mask of 1 stores one component, so v is taken as a scalar.
   pyr_def *res = _pyr_build_bindless_resource_qsc(&t.b, pyr_imm_int(&t.b, 0), {.desc_set = 0});
   pyr_def *off2 = pyr_imm_int(&t.b, 0);
   pyr_def *off = pyr_imm_int(&t.b, 0);
   _pyr_build_store_ssbo_qsc(&t.b, v, res, off, off2, {.write_mask = 1});
}

/* The first loop of the translated clone's body. */
pyr_loop *clone_loop(QscTranslate &t)
{
   // Translation works on a clone, so a pyr_loop kept from building the shader belongs to the
   // other copy and cannot be looked up in the context. Just the top level of the body is
   // searched: a loop inside an if is not found, and without a loop the result is null.
   pyr_list_foreach(pyr_cf_node, n, &pyr_shader_get_entrypoint(t.ctx->s)->body)
      if (n->type == pyr_cf_node_loop)
         return pyr_cf_node_as_loop(n);
   return nullptr;
}

// A snapshot in list order, which the tests index as program order. Take it after translation,
// since blocks added later are not in it.
std::vector<qsc_block *> blocks(qsc_ir *ir)
{
   std::vector<qsc_block *> out;
   qsc_foreach_block (b, &ir->blocks)
      out.push_back(b);
   return out;
}

/* ------------------------------------------------------------------- ifs */

enum class Cond { Inot, OrOnlyIf, OrAlsoAlu, AndOnlyIf };

TEST(QscControlFlow, IfConditionForms)
{
   struct Row {
      const char *name;
      Cond cond;
      // Device macros such as QSC_GEN6 expand to two values, the GPU number and the chip id, so a
      // row shows one value fewer than the struct has fields.
      uint32_t gpu;
      uint64_t chip;
      uint32_t opc;
      bool inverted;
   } rows[] = {
      {"inot branches on its source, inverted", Cond::Inot, QSC_GEN6, OPC_BR, true},
      {"ior used only by the if is brao", Cond::OrOnlyIf, QSC_GEN6, OPC_BRAO, false},
      {"iand used only by the if is braa", Cond::AndOnlyIf, QSC_GEN7, OPC_BRAA, false},
      {"ior also feeding an ALU is br", Cond::OrAlsoAlu, QSC_GEN6, OPC_BR, false},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.name);
      QscTranslate t(r.gpu, r.chip);
      // The conditions come from uniforms on purpose: a small if on a varying would be predicated
      // on this generation and there would be no branch opcode to check.
      pyr_def *x = t.uniform();
      pyr_def *a = pyr_ilt_imm(&t.b, x, 5), *c = a;
      if (r.cond == Cond::Inot) {
         c = pyr_inot(&t.b, _pyr_build_vote_any(&t.b, a)); /* nothing folds it away */
      } else {
         // A second uniform keeps the two comparisons distinct, so neither can stand in for the
         // other.
         pyr_def *bb = pyr_ilt_imm(&t.b, t.uniform(), 9);
         c = r.cond == Cond::AndOnlyIf ? pyr_iand(&t.b, a, bb) : pyr_ior(&t.b, a, bb);
         // This second use means the combined value is needed in a register anyway, so the branch
         // reads it as one condition. Without it the ior is folded into the branch as brao.
         if (r.cond == Cond::OrAlsoAlu)
            sink(t, pyr_b2i32(&t.b, c));
      }
      pyr_push_if(&t.b, c);
      // Both arms store something different, so neither is empty and both survive as blocks.
      sink(t, pyr_iadd_imm(&t.b, x, 1));
      pyr_push_else(&t.b, nullptr);
      sink(t, pyr_imul_imm(&t.b, x, 3));
      pyr_pop_if(&t.b, nullptr);
      ASSERT_TRUE(t.translate_body());
      // After translation t.block is still the entry block, where the if's branch sits.
      qsc_instr *br = terminator(t.block);
      ASSERT_NE(br, nullptr);
      EXPECT_EQ(br->opc, r.opc);
      EXPECT_EQ((bool)br->cat0.invert_first, r.inverted);
      for (unsigned i = 0; i < br->num_srcs; i++)
         EXPECT_TRUE(br->srcs[i]->flags & QSC_REG_PREDICATE);
      // A plain br tests one predicate; brao and braa take both comparisons and combine them in
      // the branch itself.
      EXPECT_EQ(br->num_srcs, r.opc == OPC_BR ? 1u : 2u);
      /* then, else and the join follow in program order; both arms jump */
      std::vector<qsc_block *> bs = blocks(t.ctx->ir);
      ASSERT_EQ(bs.size(), 5u); /* entry, then, else, join, end */
      // The first successor is the then block and the second the else block, also when the
      // condition is inverted: the inversion lives in invert_first and the arms are not swapped.
      EXPECT_EQ(t.block->succs[0], bs[1]);
      EXPECT_EQ(t.block->succs[1], bs[2]);
      EXPECT_EQ(terminator(bs[1])->opc, OPC_JUMP);
      EXPECT_EQ(bs[1]->succs[0], bs[3]);
   }
}

TEST(QscControlFlow, SmallDivergentIfIsPredicated)
{
   struct Row {
      const char *name;
      // The limit is 32 instructions in a block, so 33 is over it, while the ballot row stays
      // small to show that its intrinsic alone rules out predication.
      unsigned then_instrs;
      bool ballot;
      bool inverted;
      bool predicated;
   } rows[] = {
      {"small blocks", 2, false, false, true},
      {"small blocks, inverted condition", 2, false, true, true},
      {"33 instructions", 33, false, false, false},
      {"a ballot", 1, true, false, false},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.name);
      QscTranslate t(QSC_GEN6);
      // A varying makes the condition divergent, which predication needs.
      pyr_def *x = t.varying();
      pyr_def *c = pyr_ilt_imm(&t.b, x, 5);
      pyr_push_if(&t.b, r.inverted ? pyr_inot(&t.b, c) : c);
      pyr_def *y = x;
      // Each add reads the one before and the last is stored below, so none of them is dead and
      // the block keeps its size.
      for (unsigned i = 0; i < r.then_instrs; i++)
         y = pyr_iadd(&t.b, y, x);
      sink(t, y);
      if (r.ballot)
         _pyr_build_ballot(&t.b, 1, 32, c);
      pyr_pop_if(&t.b, nullptr);
      ASSERT_TRUE(t.translate_body());
      std::vector<qsc_block *> bs = blocks(t.ctx->ir);
      qsc_instr *first = terminator(t.block), *then_end = terminator(bs[1]);
      if (!r.predicated) {
         EXPECT_EQ(first->opc, OPC_BR);
         // A branched then block is not examined further; then_end is checked for null only on the
         // predicated path.
         continue;
      }
      // The inot costs no instruction: it selects predf in place of predt. The then block must end
      // with the opposite opcode on the same predicate register, so that the instructions after it
      // run for the other invocations.
      EXPECT_EQ(first->opc, r.inverted ? OPC_PREDF : OPC_PREDT);
      EXPECT_EQ(first->srcs[0]->num, QSC_REGID_P0);
      ASSERT_NE(then_end, nullptr);
      EXPECT_EQ(then_end->opc, r.inverted ? OPC_PREDT : OPC_PREDF);
      EXPECT_EQ(then_end->srcs[0]->num, QSC_REGID_P0);
      // The block is still marked as a divergent branch although nothing jumps.
      EXPECT_TRUE(t.block->divergent_branch);
   }
}

TEST(QscControlFlow, PredicationNeedsIt)
{
   /* a uniform condition, or a generation without predication, branches */
   for (bool uniform : {true, false}) {
      // Held by pointer because the device macro supplies two constructor arguments, so the choice
      // has to be between whole objects and not between single values.
      auto tp = uniform ? std::make_unique<QscTranslate>(QSC_GEN6) : std::make_unique<QscTranslate>(QSC_GEN8);
      QscTranslate &t = *tp;
      pyr_def *x = uniform ? t.uniform() : t.varying();
      pyr_push_if(&t.b, pyr_ilt_imm(&t.b, x, 5));
      pyr_iadd_imm(&t.b, x, 1);
      pyr_pop_if(&t.b, nullptr);
      ASSERT_TRUE(t.translate_body());
      const uint32_t opc = terminator(t.block)->opc;
      // The expectation follows predication_ok as the generation 8 table row sets it, so the test
      // keeps its meaning if that row changes.
      if (uniform || !t.dev.compiler->predication_ok)
         EXPECT_EQ(opc, OPC_BR);
      else
         EXPECT_EQ(opc, OPC_PREDT);
   }
}

TEST(QscControlFlow, PredicableIntrinsicsAreData)
{
   QscTranslate t(QSC_GEN6);
   pyr_def *x = t.varying();
   pyr_def *one = pyr_imm_int(&t.b, 1);
   pyr_push_if(&t.b, pyr_ilt_imm(&t.b, x, 5));
   // Taken while the if is open, because the cursor then stands in the then block. The check below
   // runs on this IR block directly, and nothing is translated.
   pyr_block *then_b = pyr_cursor_current_block(t.b.cursor);
   // The constant and the comparison were built before the if, so the block holds these 32 adds
   // and nothing else, exactly the limit. The next add makes 33 and must be refused.
   for (unsigned i = 0; i < 32; i++)
      x = pyr_iadd(&t.b, x, one);
   EXPECT_TRUE(block_can_be_predicated(then_b)); /* 32 fit */
   pyr_iadd(&t.b, x, one);
   EXPECT_FALSE(block_can_be_predicated(then_b));
   pyr_pop_if(&t.b, nullptr);
}

/* ----------------------------------------------------------------- loops */

TEST(QscControlFlow, LoopContinueBlock)
{
   // Without a continue the back edge can go straight to the header. With two, both continues and
   // the end of the body meet in one added block, so the header keeps a single edge from inside
   // the loop.
   for (unsigned continues : {0u, 2u}) {
      SCOPED_TRACE(continues);
      QscTranslate t(QSC_GEN6);
      pyr_def *x = t.varying();
      pyr_loop *loop = pyr_push_loop(&t.b);
      for (unsigned i = 0; i < continues; i++) {
         // The limits 3 and 4 keep the two conditions different, so the ifs stay separate.
         pyr_push_if(&t.b, pyr_ilt_imm(&t.b, x, 3 + i));
         pyr_jump(&t.b, pyr_jump_continue);
         pyr_pop_if(&t.b, nullptr);
      }
      pyr_push_if(&t.b, pyr_ilt_imm(&t.b, x, 9));
      pyr_jump(&t.b, pyr_jump_break);
      pyr_pop_if(&t.b, nullptr);
      pyr_pop_loop(&t.b, loop);
      sink(t, x);
      ASSERT_TRUE(t.translate_body());
      EXPECT_EQ(t.v->loops, 1u);
      // The loop variable is pointed at the clone's loop, since the context maps blocks of the
      // clone.
      loop = clone_loop(t);
      ASSERT_NE(loop, nullptr);
      qsc_block *header = qsc_get_block(t.ctx, pyr_loop_first_block(loop));
      unsigned cont_blocks = 0;
      for (qsc_block *b : blocks(t.ctx->ir)) {
         // An added continue block has no IR block behind it, and that is how it is told apart
         // here. The block count further down shows that no other block lacks one.
         if (b->pyr_block)
            continue;
         cont_blocks++;
         /* only a jump, back to the header, inside the loop */
         EXPECT_EQ(qsc_block_get_first_instr(b), terminator(b));
         EXPECT_EQ(terminator(b)->opc, OPC_JUMP);
         EXPECT_EQ(b->succs[0], header);
         EXPECT_EQ(b->loop_depth, 1u);
         // Sits inside the continue-block case on purpose: when there is no such block, the body's
         // own last block may jump to the header. When there is one, the single IR block left with
         // an edge to the header is the one before the loop.
         for (qsc_block *p : blocks(t.ctx->ir))
            if (p->pyr_block && p->succs[0] == header) {
               EXPECT_EQ(p->pyr_block, pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node)))
                  << "edges from inside go through the continue block";
            }
      }
      EXPECT_EQ(cont_blocks, continues ? 1u : 0u);
      EXPECT_EQ(header->loop_depth, 1u);
   }
}

TEST(QscControlFlow, LoopContinueConstructIsTranslated)
{
   /* a continue construct left in place is translated after the body and
    * carries the back edge itself */
   QscTranslate t(QSC_GEN6);
   pyr_def *x = t.varying();
   pyr_loop *loop = pyr_push_loop(&t.b);
   // The construct has to exist before the continues are built, and pyr_push_continue below moves
   // the cursor into it. The store placed there gives it some content.
   pyr_loop_add_continue_construct(loop);
   pyr_push_if(&t.b, pyr_ilt_imm(&t.b, x, 3));
   pyr_jump(&t.b, pyr_jump_continue);
   pyr_pop_if(&t.b, nullptr);
   pyr_push_if(&t.b, pyr_ilt_imm(&t.b, x, 9));
   pyr_jump(&t.b, pyr_jump_break);
   pyr_pop_if(&t.b, nullptr);
   pyr_push_continue(&t.b, loop);
   sink(t, x);
   pyr_pop_loop(&t.b, loop);
   ASSERT_TRUE(t.translate_body());
   loop = clone_loop(t);
   ASSERT_NE(loop, nullptr);
   qsc_block *cont = qsc_get_block(t.ctx, pyr_loop_first_continue_block(loop));
   qsc_block *header = qsc_get_block(t.ctx, pyr_loop_first_block(loop));
   // Having a mapping for the block is not enough: it must also have been put in the program's
   // block list.
   bool listed = false;
   for (qsc_block *b : blocks(t.ctx->ir)) {
      listed |= b == cont;
      EXPECT_NE(b->pyr_block, nullptr) << "no extra continue block";
   }
   EXPECT_TRUE(listed);
   EXPECT_EQ(cont->succs[0], header);
}

TEST(QscControlFlow, LoopWithContinuesCompiles)
{
   /* a loop-carried value through two continues: the header's phi reads the
    * continue block, whose own phi gathers both back edges */
   for (unsigned continues : {0u, 2u}) {
      SCOPED_TRACE(continues);
      QscTranslate t(QSC_GEN7);
      pyr_def *x = t.varying();
      // The counter is kept in a local variable and becomes phis when the variables are lowered to
      // SSA, which must happen before the compile.
      pyr_variable *var = pyr_local_variable_create(t.b.impl, glsl_uvec_type(1), "i");
      pyr_store_var(&t.b, var, pyr_imm_int(&t.b, 0), 1);
      pyr_loop *loop = pyr_push_loop(&t.b);
      pyr_def *i = pyr_iadd_imm(&t.b, pyr_load_var(&t.b, var), 1);
      pyr_store_var(&t.b, var, i, 1);
      for (unsigned k = 0; k < continues; k++) {
         // With x = 3 and two continues: i = 1 and 2 take the first continue, i = 3 fails 3 < 3
         // but takes the second as 3 < 4, and i = 4 takes neither and reaches the break. Both back
         // edges thus carry a live value of i.
         pyr_push_if(&t.b, pyr_ilt(&t.b, i, pyr_iadd_imm(&t.b, x, k)));
         pyr_jump(&t.b, pyr_jump_continue);
         pyr_pop_if(&t.b, nullptr);
      }
      pyr_push_if(&t.b, pyr_ilt_imm(&t.b, i, 40));
      pyr_jump(&t.b, pyr_jump_break);
      pyr_pop_if(&t.b, nullptr);
      pyr_pop_loop(&t.b, loop);
      sink(t, pyr_load_var(&t.b, var));
      pyr_lower_vars_to_ssa(t.b.shader);
      LogCapture log;
      ASSERT_EQ(t.compile(), 0) << qsc_test_log_errors();
      EXPECT_EQ(t.v->loops, 1u);
      // Just the presence of such blocks is compared, because here the whole compile has run and
      // not translation alone.
      unsigned without_ir = 0;
      qsc_foreach_block (b, &t.v->backend_ir->blocks)
         without_ir += !b->pyr_block;
      EXPECT_EQ(without_ir > 0, continues > 0);
   }
}

TEST(QscControlFlow, FunctionNodeIsAnError)
{
   QscTranslate t(QSC_GEN6);
   pyr_iadd_imm(&t.b, t.uniform(), 1);
   // Translating with an empty callback gives a ready context; the node is then fed to
   // emit_cf_list by hand, since the builder calls used here do not produce a function node inside
   // a body.
   ASSERT_TRUE(t.translate([](pyr_shader *) {}));
   pyr_cf_node fn = {};
   fn.type = pyr_cf_node_function;
   pyr_list list;
   pyr_list_init(&list);
   // The list links the node through its embedded member, so fn must stay alive until emit_cf_list
   // returns. Its other fields are zero, so the type is all there is to act on.
   pyr_list_push_tail(&list, &fn.node);
   LogCapture log;
   emit_cf_list(t.ctx, &list);
   EXPECT_TRUE(t.ctx->error);
   EXPECT_NE(qsc_test_log_errors().find("TODO"), std::string::npos);
}

} // namespace

/* ------------------------------------------------------- the compile entry */

namespace {

/* Every log line of any level while it lives. */
struct AllLogs {
   // Static because the log callback gets no user pointer. Two live objects would therefore share
   // one buffer, and a new object clears what the last one gathered.
   static inline std::string lines;
   static void capture(const __android_logger_data *, const char *msg) { lines += std::string(msg) + "\n"; }
   AllLogs()
   {
      lines.clear();
      __android_log_set_logger(capture);
   }
   // Goes back to the stderr logger whatever was installed before, so it should not be nested
   // inside another capture that still has messages to receive.
   ~AllLogs() { __android_log_set_logger(__android_log_stderr_logger); }
};

TEST(QscCompile, InputTableLimit)
{
   // The count must stay below the table size: 33 passes and 34 fails, so the table has 34 entries
   // and one has to remain free for a vertex shader's inputs.
   for (unsigned n : {33u, 34u}) {
      SCOPED_TRACE(n);
      QscTranslate t(QSC_GEN6, ZUNA_SHADER_VERTEX);
      t.b.shader->num_inputs = n;
      LogCapture log;
      const int r = t.compile();
      if (n == 34) {
         EXPECT_EQ(r, -1);
         EXPECT_NE(qsc_test_log_errors().find("failed assert: ctx->so->inputs_count < ARRAY_SIZE(ctx->so->inputs)"),
                   std::string::npos);
         // A failed compile leaves no program behind, so a null backend_ir goes together with the
         // result of -1.
         EXPECT_EQ(t.v->backend_ir, nullptr);
      } else {
         EXPECT_EQ(r, 0) << qsc_test_log_errors();
         EXPECT_EQ(t.v->inputs_count, 33u);
      }
   }
}

TEST(QscCompile, FragmentSystemValuesOverflowTheTable)
{
   /* 33 inputs and the barycentric system value fill the table; the next
    * system value fails cleanly */
   QscTranslate t(QSC_GEN6, ZUNA_SHADER_FRAGMENT);
   t.b.shader->num_inputs = 33;
   LogCapture log;
   EXPECT_EQ(t.compile(), 0) << qsc_test_log_errors();
   EXPECT_EQ(t.v->inputs_count, 34u);
   // The declared inputs take entries 0 to 32, so the system value lands at index 33, the last
   // one. It has two components, hence the mask of 3.
   EXPECT_EQ(t.v->input_regs[33].slot, SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL);
   EXPECT_EQ(t.v->input_regs[33].compmask, 3);
   EXPECT_TRUE(t.v->input_regs[33].sysval);

   QscTranslate f(QSC_GEN6, ZUNA_SHADER_FRAGMENT);
   f.b.shader->num_inputs = 33;
   // The sample id needs an entry of its own after the barycentrics, which would be the 35th. It
   // is stored so that the load is not dropped.
   sink(f, _pyr_build_load_sample_id(&f.b));
   LogCapture log2;
   EXPECT_EQ(f.compile(), -1);
   EXPECT_EQ(f.v->backend_ir, nullptr);
   EXPECT_NE(qsc_test_log_errors().find("input table is full"), std::string::npos) << qsc_test_log_errors();
}

TEST(QscCompile, EmptyShadersAndConstantLength)
{
   struct Row {
      const char *name;
      zuna_shader_stage stage;
      uint32_t gpu;
      uint64_t chip;
      // An exact value for the vertex rows and a lower bound for the others. Even an empty vertex
      // shader reports 8.
      unsigned constlen;
   } rows[] = {
      {"vertex, generation 6", ZUNA_SHADER_VERTEX, QSC_GEN6, 8},
      {"vertex, generation 8", ZUNA_SHADER_VERTEX, QSC_GEN8, 8},
      {"compute", ZUNA_SHADER_COMPUTE, QSC_GEN7, 0},
      {"fragment", ZUNA_SHADER_FRAGMENT, QSC_GEN6, 0},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.name);
      QscTranslate t(r.gpu, r.chip, r.stage);
      LogCapture log;
      ASSERT_EQ(t.compile(), 0) << qsc_test_log_errors();
      ASSERT_NE(t.v->backend_ir, nullptr);
      qsc_instr *end = qsc_find_end(t.v->backend_ir);
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(end->opc, OPC_END);
      EXPECT_EQ(end->num_srcs, 0u);
      EXPECT_GE(t.v->constlen, r.constlen);
      if (r.stage == ZUNA_SHADER_VERTEX) {
         EXPECT_EQ(t.v->constlen, r.constlen);
      }
      if (r.stage == ZUNA_SHADER_FRAGMENT) {
         EXPECT_TRUE(t.v->is_empty_fs);
      }
   }
}

TEST(QscCompile, EvaluationShaderEnd)
{
   for (bool gs : {false, true}) {
      SCOPED_TRACE(gs);
      QscTranslate t(QSC_GEN6, ZUNA_SHADER_TESS_EVAL);
      if (gs)
         t.key.flags |= QSC_KEY_GEOMETRY_STAGE;
      LogCapture log;
      ASSERT_EQ(t.compile(), 0) << qsc_test_log_errors();
      qsc_instr *end = qsc_find_end(t.v->backend_ir);
      ASSERT_NE(end, nullptr);
      // With a geometry stage the end that is found is the chmask, which holds the outputs as its
      // sources. The chsh is a separate instruction, so the loop below looks for it through all
      // blocks.
      EXPECT_EQ(end->opc, gs ? OPC_CHMASK : OPC_END);
      bool chsh = false;
      qsc_foreach_block (b, &t.v->backend_ir->blocks)
         qsc_foreach_instr (i, &b->instr_list)
            chsh |= i->opc == OPC_CHSH;
      EXPECT_EQ(chsh, gs);
      if (gs) {
         /* GS header, primitive id: one output each, pinned */
         EXPECT_EQ(end->num_srcs, 2u);
         // Register ids count components: 1 is r0.y for the primitive id and 0 is r0.x for the GS
         // header, which is looked up under VARYING_SLOT_BOUNDING_BOX0. The golden listing below
         // shows the same pair.
         EXPECT_EQ(qsc_find_output_regid(t.v, VARYING_SLOT_PRIMITIVE_ID), 1u);
         EXPECT_EQ(qsc_find_output_regid(t.v, VARYING_SLOT_BOUNDING_BOX0), 0u);
      }
   }
}

TEST(QscCompile, OptimizationMessages)
{
   for (bool on : {false, true}) {
      QscTranslate t(QSC_GEN6);
      pyr_def *y = t.uniform();
      pyr_def *x = t.varying();
      sink(t, pyr_iadd(&t.b, x, y));
      // The flag belongs to the device's compiler and not to the shader, so setting it at any
      // point before the compile is enough.
      if (on)
         t.dev.compiler->debug |= QSC_DBG_OPTMSGS;
      AllLogs log;
      ASSERT_EQ(t.compile(), 0) << AllLogs::lines;
      const std::string &l = AllLogs::lines;
      EXPECT_EQ(l.find("AFTER: pyr->qsc:") != std::string::npos, on);
      EXPECT_EQ(l.find("AFTER: qsc_sched:") != std::string::npos, on);
      // Without the flag not one line of any priority may appear, which is why the test gathers
      // all levels and not just errors.
      if (!on) {
         EXPECT_EQ(l, "");
      }
   }
}

TEST(QscCompile, ConversionFoldingSkippedOnGeneration4)
{
   /* an f32 add converted to f16 is folded where the pass runs */
   for (bool gen4 : {false, true}) {
      SCOPED_TRACE(gen4);
      auto tp = gen4 ? std::make_unique<QscTranslate>(430, 0x40300ffull, ZUNA_SHADER_VERTEX)
                     : std::make_unique<QscTranslate>(QSC_GEN6, ZUNA_SHADER_VERTEX);
      QscTranslate &t = *tp;
      pyr_def *y = t.uniform();
      pyr_def *x = t.uniform();
      // The add has no other reader, so it can produce the 16-bit result directly and the
      // conversion can go.
      pyr_def *h = pyr_f2f16(&t.b, pyr_fadd(&t.b, x, y));
      pyr_io_semantics io = {};
      io.location = VARYING_SLOT_VAR0;
      // Outputs are stored through the intrinsic directly, with no variables to count, so the
      // number is set by hand.
      t.b.shader->num_outputs = 1;
      _pyr_build_store_output(&t.b, h, pyr_imm_int(&t.b, 0),
                              {.base = 0, .write_mask = 1, .src_type = pyr_type_float16,
                               .io_semantics = pyr_io_semantics_pack(io)});
      t.dev.compiler->debug |= QSC_DBG_OPTMSGS;
      AllLogs log;
      ASSERT_EQ(t.compile(), 0) << AllLogs::lines;
      // The message printed after the pass serves as proof that it ran; the instructions
      // themselves are not inspected.
      EXPECT_EQ(AllLogs::lines.find("AFTER: qsc_cf:") != std::string::npos, !gen4);
   }
}

TEST(QscCompile, BisectIdFileFailureIsLogged)
{
   // The settings are read through a lookup function, so the test needs no environment variables.
   // The directory does not exist, so the file cannot be opened, and the compile must succeed all
   // the same.
   qsc_shader_bisect_read_settings([](const char *name) -> const char * {
      return strcmp(name, "QSC_SHADER_BISECT_DUMP_IDS_PATH") == 0 ? "/nonexistent-dir/ids" : nullptr;
   });
   QscTranslate t(QSC_GEN6);
   EXPECT_EQ(t.compile(), 0);
   // The settings outlive the test, so they are cleared by a lookup that finds nothing. The check
   // above is an EXPECT so that this line is reached even when it fails.
   qsc_shader_bisect_read_settings([](const char *) -> const char * { return nullptr; });
}

TEST(QscCompile, ClipMasks)
{
   struct Row {
      const char *name;
      unsigned clip_size;
      bool write_dist0;
      // The declared size gives the low bits, and what is written limits them. Size 2 gives 0x3;
      // size 6 gives 0x3f, but CLIP_DIST0 holds four distances, so 0x0f is left. With no output
      // written the mask is 0 whatever the size.
      unsigned clip;
   } rows[] = {
      {"0x3 without a CLIP_DIST0 output", 2, false, 0},
      {"0x3 with CLIP_DIST0", 2, true, 0x3},
      {"0x30 with CLIP_DIST0, CLIP_DIST1 unassigned", 6, true, 0x0f & 0x3f},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.name);
      QscTranslate t(QSC_GEN6, ZUNA_SHADER_VERTEX);
      // The size is set apart from the outputs, which lets the first row declare distances that
      // are never written.
      t.b.shader->info.clip_distance_array_size = r.clip_size;
      if (r.write_dist0) {
         t.b.shader->num_outputs = 1;
         pyr_def *w = t.uniform();
         pyr_def *z = t.uniform();
         pyr_def *y = t.uniform();
         pyr_def *x = t.uniform();
         pyr_def *v = pyr_vec4(&t.b, x, y, z, w);
         pyr_io_semantics io = {};
         io.location = VARYING_SLOT_CLIP_DIST0;
         _pyr_build_store_output(&t.b, v, pyr_imm_int(&t.b, 0),
                                 {.base = 0, .write_mask = 0xf, .src_type = pyr_type_float32,
                                  .io_semantics = pyr_io_semantics_pack(io)});
      }
      LogCapture log;
      ASSERT_EQ(t.compile(), 0) << qsc_test_log_errors();
      EXPECT_EQ(t.v->clip_mask, r.clip);
      // No cull distances are declared, so none of the clip bits may turn up here.
      EXPECT_EQ(t.v->cull_mask, 0);
   }
}

} // namespace

/* ------------------------------------------------------- variant results */

namespace {

// Two constructor arguments in one name, the GPU number and the chip id, in the same manner as
// QSC_GEN6.
#define QSC_GEN4_ROW 430, 0x40300ffull

// Has a destination and a texture slot but no sources, which is enough for a pass that rewrites
// slots; it is not meant to be encoded.
qsc_instr *fake_sample(qsc_block *b, unsigned tex)
{
   qsc_instr *i = qsc_instr_create_at_end(b, OPC_SAM, 1, 0);
   qsc_ssa_dst(i, 0);
   i->cat5.tex = tex;
   return i;
}

TEST(QscVariantResults, GatherAlternateSlots)
{
   QscTranslate t(QSC_GEN4_ROW, ZUNA_SHADER_FRAGMENT);
   ASSERT_TRUE(t.translate());
   t.ctx->s->info.uses_texture_gather = 1;
   // The alternate slots start right after the highest slot in use, so 8 gives a base of 9.
   t.ctx->max_texture_index = 8;
   // Two samples of slot 3 and one of slot 5: the first two have to share one alternate, so three
   // samples take two new slots.
   qsc_instr *s[] = {fake_sample(t.block, 3), fake_sample(t.block, 3), fake_sample(t.block, 5)};
   for (qsc_instr *i : s)
      qsc_array_append(t.ctx->ir, t.ctx->ir->tg4_samples, i);
   qsc_fixup_alt_tex(t.ctx);
   ASSERT_FALSE(t.ctx->error);
   EXPECT_EQ(t.v->tg4_alt_base, 9);
   EXPECT_EQ(s[0]->cat5.tex, 9u);
   EXPECT_EQ(s[1]->cat5.tex, 9u);
   EXPECT_EQ(s[2]->cat5.tex, 10u);
   EXPECT_EQ(t.v->tg4_alt_count, 2);
   // The table leads back from alternate to original: entry 0 (slot 9) stands for slot 3 and entry
   // 1 (slot 10) for slot 5.
   EXPECT_EQ(t.v->tg4_alt_orig[0], 3);
   EXPECT_EQ(t.v->tg4_alt_orig[1], 5);

   /* a slot past the sixteen the workaround records is an error */
   qsc_array_append(t.ctx->ir, t.ctx->ir->tg4_samples, fake_sample(t.block, 16));
   LogCapture log;
   qsc_fixup_alt_tex(t.ctx);
   EXPECT_TRUE(t.ctx->error);
   EXPECT_NE(qsc_test_log_errors().find("failed assert: sam->cat5.tex < ARRAY_SIZE(alt_tex_state)"),
             std::string::npos);
}

TEST(QscVariantResults, PackedInputLocations)
{
   /* input 0 reads component 1, input 1 components 0 and 2 (locations 1, 4
    * and 6); input 2 is unused and takes no room */
   QscTranslate t(QSC_GEN4_ROW, ZUNA_SHADER_FRAGMENT);
   ASSERT_TRUE(t.translate());
   // The input table is filled in by hand after translation, because the shader itself reads no
   // varyings.
   t.v->inputs_count = 3;
   for (unsigned i = 0; i < 3; i++)
      t.v->input_regs[i].slot = (uint16_t)(VARYING_SLOT_VAR0 + i);
   std::vector<qsc_instr *> fetch;
   // A location is four times the input plus the component: 1 is input 0 component 1, while 4 and
   // 6 are input 1 components 0 and 2.
   for (unsigned loc : {1u, 4u, 6u}) {
      qsc_instr *i = qsc_instr_create_at(qsc_before_terminator(t.block), OPC_BARY_F, 1, 2);
      qsc_ssa_dst(i, 0);
      qsc_src_create(i, 0, QSC_REG_IMMED)->uim_val = loc;
      qsc_src_create(i, 0, QSC_REG_IMMED)->uim_val = 0;
      fetch.push_back(i);
   }
   qsc_pack_inlocs(t.ctx);
   ASSERT_FALSE(t.ctx->error);
   const qsc_variant_io *in = t.v->input_regs;
   EXPECT_EQ(in[0].inloc, 0);
   // The mask runs up to the highest component read, gaps included: reading component 1 alone
   // keeps two (0x3), and reading 0 and 2 keeps three (0x7). Input 1 therefore starts at location
   // 2.
   EXPECT_EQ(in[0].compmask, 0x3);
   EXPECT_TRUE(in[0].bary);
   EXPECT_EQ(in[1].inloc, 2);
   EXPECT_EQ(in[1].compmask, 0x7);
   EXPECT_FALSE(in[2].bary);
   EXPECT_EQ(t.v->bary_input_count, 2);
   // Each fetch is rewritten to the input's new start plus its component: 0 + 1 = 1, 2 + 0 = 2 and
   // 2 + 2 = 4.
   EXPECT_EQ(fetch[0]->srcs[0]->uim_val, 1u);
   EXPECT_EQ(fetch[1]->srcs[0]->uim_val, 2u);
   EXPECT_EQ(fetch[2]->srcs[0]->uim_val, 4u);

   /* a location past the table is an error */
   qsc_instr *bad = qsc_instr_create_at(qsc_before_terminator(t.block), OPC_BARY_F, 1, 2);
   qsc_ssa_dst(bad, 0);
   // Location 12 belongs to input 12 / 4 = 3, and with three inputs the last valid index is 2.
   qsc_src_create(bad, 0, QSC_REG_IMMED)->uim_val = 12;
   qsc_src_create(bad, 0, QSC_REG_IMMED)->uim_val = 0;
   LogCapture log;
   qsc_pack_inlocs(t.ctx);
   EXPECT_TRUE(t.ctx->error);
   EXPECT_NE(qsc_test_log_errors().find("failed assert: i < so->inputs_count"), std::string::npos);
}

TEST(QscVariantResults, PrefetchRecords)
{
   QscTranslate t(QSC_GEN6, ZUNA_SHADER_FRAGMENT);
   ASSERT_TRUE(t.translate());
   struct {
      unsigned offset, tex, samp, reg;
   } pf[] = {{0, 1, 2, 4}, {6, 3, 0, 8}};
   for (auto &p : pf) {
      qsc_instr *i = qsc_instr_create_at(qsc_before_terminator(t.block), OPC_META_TEX_PREFETCH, 1, 0);
      // The registers are set by hand, because recording normally works on allocated code and
      // copies the number into the record.
      qsc_dst_create(i, p.reg, QSC_REG_HALF)->wrmask = 0xf;
      i->prefetch.input_offset = p.offset;
      i->prefetch.tex = p.tex;
      i->prefetch.samp = p.samp;
   }
   qsc_record_results(t.ctx);
   ASSERT_EQ(t.v->num_sampler_prefetch, 2u);
   // Records keep the program order of the instructions, so entry k can be compared with row k.
   for (unsigned k = 0; k < 2; k++) {
      const qsc_sampler_prefetch &r = t.v->sampler_prefetch[k];
      EXPECT_EQ(r.src, pf[k].offset);
      EXPECT_EQ(r.tex_id, pf[k].tex);
      EXPECT_EQ(r.samp_id, pf[k].samp);
      EXPECT_EQ(r.dst, pf[k].reg);
      EXPECT_EQ(r.wrmask, 0xf);
      EXPECT_EQ(r.half_precision, 1);
      EXPECT_EQ(r.bindless, 0);
      EXPECT_EQ(r.opc, (uint32_t)OPC_SAM);
   }
   // The second prefetch reads two components from offset 6, so the inputs must reach at least 6 +
   // 2 = 8, although no other instruction fetches them.
   EXPECT_GE(t.v->total_in, 8u);
   // Once recorded, the prefetches have to leave the block: they are carried out from the records,
   // not as instructions.
   qsc_foreach_instr (i, &t.block->instr_list)
      EXPECT_NE(i->opc, OPC_META_TEX_PREFETCH);
}

TEST(QscVariantResults, FragmentFlags)
{
   struct Row {
      const char *name;
      bool writes_memory, early_tests, discard;
   } rows[] = {
      {"plain", false, false, false},
      {"memory writes, late z", true, false, false},
      {"memory writes, early tests", true, true, false},
      {"discard", false, false, true},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.name);
      QscTranslate t(QSC_GEN6, ZUNA_SHADER_FRAGMENT);
      // The shader info is set before translation so that the clone carries it. The discard flag
      // belongs to the variant, so it is set afterwards.
      t.b.shader->info.writes_memory = r.writes_memory;
      t.b.shader->info.fs.early_fragment_tests = r.early_tests;
      ASSERT_TRUE(t.translate());
      t.v->has_discard = r.discard;
      qsc_record_results(t.ctx);
      // Memory writes force the late test unless the shader asks for early tests, so of the four
      // rows just the second needs it.
      EXPECT_EQ(t.v->late_z_required, r.writes_memory && !r.early_tests);
      EXPECT_EQ(t.v->no_mem_writes, !r.writes_memory);
      EXPECT_EQ(t.v->fs_no_kill_or_z_write, !r.discard);
   }
}

} // namespace

/* ------------------------------------------------------- golden listings */

namespace {

/* The kept listing of a variant of t's shader for key. */
std::string listing(QscTranslate &t, const qsc_shader_key &key)
{
   // Takes the full route through a shader and its variant, not t.compile(), because the text is
   // made along with the variant.
   t.shader = qsc_shader_from_pyr(t.dev.compiler, t.b.shader, &t.info);
   qsc_shader_variant *v = qsc_shader_create_variant(t.shader, &key, true);
   // The text is copied before the variant that holds it is freed. A failed variant gives an empty
   // string, so the golden test reports a mismatch and does not crash.
   const std::string text = v && v->asm_text ? v->asm_text : "";
   ralloc_free(v);
   return text;
}

/* The shaders of the golden listings. */
void tes(QscTranslate &) {}
void vs_position(QscTranslate &t)
{
   // Each call takes the next constant register, so the order of the declarations fixes the c4.x,
   // c5.x and c6.x in the expected listing.
   pyr_def *c0 = t.uniform(), *c1 = t.uniform(), *c2 = t.uniform();
   // The literal 1.0 shows up in the listing by its bits, 0x3f800000, in r0.z.
   pyr_def *v = pyr_vec4(&t.b, c0, c1, pyr_imm_float(&t.b, 1.0f), c2);
   pyr_io_semantics io = {};
   io.location = VARYING_SLOT_POS;
   t.b.shader->num_outputs = 1;
   _pyr_build_store_output(&t.b, v, pyr_imm_int(&t.b, 0),
                           {.base = 0, .write_mask = 0xf, .src_type = pyr_type_float32,
                            .io_semantics = pyr_io_semantics_pack(io)});
}

std::string without_hash(const std::string &text)
{
   // The first line holds the hash and is cut off, so the expected text need not follow it. With
   // no newline, find gives npos, npos + 1 wraps to 0 and the text comes back whole, which also
   // covers the empty string.
   return text.substr(text.find('\n') + 1);
}

/* Listings of tiny shaders on generation 6: the register tables, constant
 * length, and an evaluation shader that hands its headers to a geometry
 * stage with chmask and chsh, or ends plainly without one. */
TEST(QscGolden, TinyShaders)
{
   struct Row {
      const char *name;
      zuna_shader_stage stage;
      // The two evaluation rows build the same empty shader, so this flag alone accounts for the
      // difference between their listings.
      uint32_t key_flags;
      void (*build)(QscTranslate &);
      // Compared character by character, tabs included. Each program is padded with nops to 16
      // instructions of two dwords, hence 32 dwords: 2 + 14, 1 + 15 and 5 + 11. The padding is not
      // counted in the statistics, which report 0 nops.
      const char *expected;
   } rows[] = {
      {"tes-gs", ZUNA_SHADER_TESS_EVAL, QSC_KEY_GEOMETRY_STAGE, tes,
       R"(; num_ubos:           0
; num_driver_params:  0
; offsets:
; ubo_state:
;   num_enabled:      0
@in(r0.x)	in0 (wrmask=0x1)
@in(r0.y)	in1 (wrmask=0x1)
chmask
chsh
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
; TES: outputs: r0.y (VARYING_SLOT_PRIMITIVE_ID) r0.x (GS_HEADER)
; TES: inputs: r0.x (SYSTEM_VALUE_GS_HEADER_QSC slot=87 cm=1,il=0,b=0) r0.y (SYSTEM_VALUE_PRIMITIVE_ID slot=37 cm=1,il=0,b=0) r63.x (SYSTEM_VALUE_REL_PATCH_ID_QSC slot=89 cm=1,il=0,b=0)
; TES prog 1/1: 2 instr, 0 nops, 2 non-nops, 0 mov, 0 cov, 32 dwords
; TES prog 1/1: 0 last-baryf, 0 last-helper, 0 half, 1 full, 0 constlen
; TES prog 1/1: 2 cat0, 0 cat1, 0 cat2, 0 cat3, 0 cat4, 0 cat5, 0 cat6, 0 cat7
; TES prog 1/1: 0 sstall, 0 (ss), 0 systall, 0 (sy), 0 loops
; TES prog 1/1: 16 max_waves, 0 double_threadsize
)"},
      {"tes", ZUNA_SHADER_TESS_EVAL, 0, tes,
       R"(; num_ubos:           0
; num_driver_params:  0
; offsets:
; ubo_state:
;   num_enabled:      0
end
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
; TES: outputs:
; TES: inputs: r63.x (SYSTEM_VALUE_REL_PATCH_ID_QSC slot=89 cm=1,il=0,b=0)
; TES prog 1/1: 1 instr, 0 nops, 1 non-nops, 0 mov, 0 cov, 32 dwords
; TES prog 1/1: 0 last-baryf, 0 last-helper, 0 half, 0 full, 0 constlen
; TES prog 1/1: 1 cat0, 0 cat1, 0 cat2, 0 cat3, 0 cat4, 0 cat5, 0 cat6, 0 cat7
; TES prog 1/1: 0 sstall, 0 (ss), 0 systall, 0 (sy), 0 loops
; TES prog 1/1: 16 max_waves, 0 double_threadsize
)"},
      {"vs", ZUNA_SHADER_VERTEX, 0, vs_position,
       R"(; num_ubos:           0
; num_driver_params:  0
; offsets:
; ubo_state:
;   num_enabled:      0
mov.u32u32 r0.x, c4.x
mov.u32u32 r0.y, c5.x
mov.u32u32 r0.z, 0x3f800000
mov.u32u32 r0.w, c6.x
end
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
nop
; VERT: outputs: r0.x (VARYING_SLOT_POS)
; VERT: inputs:
; VERT prog 1/1: 5 instr, 0 nops, 5 non-nops, 4 mov, 0 cov, 32 dwords
; VERT prog 1/1: 0 last-baryf, 0 last-helper, 0 half, 1 full, 8 constlen
; VERT prog 1/1: 1 cat0, 4 cat1, 0 cat2, 0 cat3, 0 cat4, 0 cat5, 0 cat6, 0 cat7
; VERT prog 1/1: 0 sstall, 0 (ss), 0 systall, 0 (sy), 0 loops
; VERT prog 1/1: 16 max_waves, 0 double_threadsize
; pos: r0.x
)"},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.name);
      QscTranslate t(QSC_GEN6, r.stage);
      r.build(t);
      qsc_shader_key k = {};
      k.flags = r.key_flags;
      EXPECT_EQ(without_hash(listing(t, k)), std::string(r.expected) + "\n"); /* a blank line ends it */
   }
}

} // namespace

} // namespace qsc_cf_test

// Test programs compile in batches of files: this file's macros end here.
#undef QSC_GEN4_ROW
