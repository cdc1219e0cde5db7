/* The delay model, the legalization state and the two schedulers: values
 * on programs in assembly text (physical registers) and order properties on
 * hand-built SSA IR. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/ralloc.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_sched.h"
#include "qsc_backend_test_util.h"
#include "qsc_ssa_verify.h"

namespace qsc_sched_test {

namespace {

/* A program parsed on one device, its instructions in order. */
struct Prog {
   QscDevice dev;
   qsc_shader_variant *v;
   qsc_ir *ir = nullptr;
   std::vector<qsc_instr *> in;

   Prog(uint32_t gpu, uint64_t chip, const std::string &text, zuna_shader_stage stage = ZUNA_SHADER_COMPUTE)
       : dev(gpu, chip)
   {
      v = rzalloc(nullptr, qsc_shader_variant);
      v->compiler = dev.compiler;
      v->stage = stage;
      ir = qsc_test_parse(v, text);
      EXPECT_TRUE(ir) << text;
      if (!ir)
         return;
      ir->type = stage;
      qsc_foreach_block (b, &ir->blocks)
         qsc_foreach_instr (i, &b->instr_list) {
            in.push_back(i);
            /* the shared file as register allocation flags it */
            for (unsigned k = 0; k < i->num_dsts + i->num_srcs; k++) {
               qsc_reg *r = k < i->num_dsts ? i->dsts[k] : i->srcs[k - i->num_dsts];
               if (!(r->flags & (QSC_REG_CONST | QSC_REG_IMMED)) && r->num >= 192 && r->num < 224)
                  r->flags |= QSC_REG_SHARED;
            }
         }
   }
   ~Prog() { ralloc_free(v); }
   const qsc_compiler *c() const { return dev.compiler; }
   unsigned delay(unsigned a, unsigned b, unsigned n, bool soft = false) const
   {
      return qsc_delayslots(c(), in[a], in[b], n, soft);
   }
   /* The words of every operand qsc_regmask_reg_word finds one for, as the
    * post-RA scheduler keeps them, or of none. */
   qsc_operand_words words_of(const qsc_instr *i, bool any) const
   {
      qsc_operand_words w = {};
      const unsigned first[4] = {offsetof(regmask, gpr) / 8, offsetof(regmask, half) / 8,
                                 offsetof(regmask, shared) / 8, offsetof(regmask, other) / 8};
      auto look = [&](const qsc_reg *r, uint8_t *word, uint64_t *bits) {
         unsigned cls, at;
         uint64_t b;
         if (any && r && !(r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_PREDICATE | QSC_REG_RT)) &&
             qsc_regmask_reg_word(c()->shared_half_full_regs, r, ~0u, &cls, &at, &b)) {
            *word = (uint8_t)(first[cls] + at);
            *bits = b;
         }
      };
      for (unsigned k = 0; k < i->num_dsts && k < QSC_WORDS_DSTS; k++)
         look(i->dsts[k], &w.dst_word[k], &w.dst_bits[k]);
      for (unsigned k = 0; k < i->num_srcs && k < QSC_WORDS_SRCS; k++)
         look(i->srcs[k], &w.src_word[k], &w.src_bits[k]);
      return w;
   }
   /* The state after instructions [0, upto), each given what it asks.
    * Legalization's entry points, told the scalar class, and the update
    * with the operands' words known, with all or none or those the
    * sync-flag test noted, answer as the full ones: the update made of its
    * two parts, past every short path. */
   qsc_legalize_state state(unsigned upto) const
   {
      qsc_legalize_state s;
      qsc_init_legalize_state(&s, c());
      for (unsigned k = 0; k < upto; k++) {
         const unsigned flags = flags_in(s, k);
         qsc_operand_words noted;
         memset(&noted, 0xa5, sizeof(noted)); /* the test clears what it does not note */
         bool may_wait = false;
         EXPECT_EQ(qsc_required_sync_flags_noting(&s, c(), in[k], is_scalar_alu(in[k], c()), &noted, &may_wait),
                   flags)
            << k;
         expect_own_words(in[k], noted);
         if (!may_wait) {
            /* no entry it could read holds it back, however late */
            qsc_legalize_state late = s;
            for (uint32_t *t : {late.alu_ready_full, late.alu_ready_half, late.non_alu_ready_full,
                                late.non_alu_ready_half})
               std::fill_n(t, 192, 1000u);
            std::fill_n(late.pred_ready, 4, 1000u);
            std::fill_n(late.addr_ready, 2, 1000u);
            EXPECT_EQ(qsc_required_ready(&late, c(), in[k]), 0) << k;
         }
         in[k]->flags |= flags;
         qsc_legalize_state by_note = s;
         qsc_update_legalize_state_noted(&by_note, c(), in[k], is_scalar_alu(in[k], c()), &noted);
         qsc_legalize_state t = s, full = s;
         std::vector<qsc_legalize_state> known(2, s);
         qsc_update_legalize_state(&s, c(), in[k]);
         qsc_update_legalize_state_scalar(&t, c(), in[k], is_scalar_alu(in[k], c()));
         EXPECT_EQ(memcmp(&s, &t, sizeof(s)), 0) << k;
         const uint32_t opc = in[k]->opc;
         const bool counted = (qsc_is_alu(in[k]) && !is_scalar_alu(in[k], c())) ||
                              (qsc_is_flow(in[k]) && opc != OPC_JUMP && opc != OPC_BR && opc != OPC_BRAO &&
                               opc != OPC_BRAA);
         sync_update(&full, c(), in[k]);
         full.cycle += counted ? 1 : 0;
         delay_update(&full, c(), in[k]);
         full.cycle += counted ? in[k]->nop + in[k]->repeat : 0;
         EXPECT_EQ(memcmp(&s, &full, sizeof(s)), 0) << k << " full update";
         for (bool any : {false, true}) {
            const qsc_operand_words w = words_of(in[k], any);
            qsc_update_legalize_state_words(&known[any], c(), in[k], is_scalar_alu(in[k], c()), &w);
            EXPECT_EQ(memcmp(&s, &known[any], sizeof(s)), 0) << k << (any ? " all words" : " no words");
         }
         EXPECT_EQ(memcmp(&s, &by_note, sizeof(s)), 0) << k << " noted words";
      }
      return s;
   }
   /* Every word the sync-flag test notes is its operand's own. */
   void expect_own_words(const qsc_instr *i, const qsc_operand_words &w) const
   {
      const unsigned first[4] = {offsetof(regmask, gpr) / 8, offsetof(regmask, half) / 8,
                                 offsetof(regmask, shared) / 8, offsetof(regmask, other) / 8};
      auto own = [&](const qsc_reg *r, uint8_t word, uint64_t bits) {
         if (!word)
            return;
         unsigned cls, at;
         uint64_t b;
         ASSERT_TRUE(qsc_regmask_reg_word(c()->shared_half_full_regs, r, ~0u, &cls, &at, &b));
         EXPECT_EQ(word, first[cls] + at);
         EXPECT_EQ(bits, b);
      };
      for (unsigned k = 0; k < QSC_WORDS_DSTS; k++)
         if (k < i->num_dsts)
            own(i->dsts[k], w.dst_word[k], w.dst_bits[k]);
         else
            EXPECT_EQ(w.dst_word[k], 0u);
      for (unsigned k = 0; k < QSC_WORDS_SRCS; k++)
         if (k < i->num_srcs)
            own(i->srcs[k], w.src_word[k], w.src_bits[k]);
         else
            EXPECT_EQ(w.src_word[k], 0u);
   }
   unsigned flags_in(const qsc_legalize_state &s, unsigned k) const
   {
      const unsigned flags = qsc_required_sync_flags(&s, c(), in[k]);
      EXPECT_EQ(qsc_required_sync_flags_own(&s, c(), in[k], is_scalar_alu(in[k], c())), flags) << k;
      return flags;
   }
   unsigned flags_of(unsigned k) const { return flags_in(state(k), k); }
   unsigned delay_of(unsigned k) const
   {
      qsc_legalize_state s = state(k);
      return qsc_required_delay(&s, c(), in[k]);
   }
   std::vector<std::string> order() const
   {
      std::vector<std::string> r;
      qsc_foreach_block (b, &ir->blocks)
         qsc_foreach_instr (i, &b->instr_list)
            r.push_back(disasm_a3xx_instr_name(i->opc) ? disasm_a3xx_instr_name(i->opc) : "meta");
      return r;
   }
};

#define GEN6 QSC_GEN6
#define GEN7 QSC_GEN7
#define GEN8 QSC_GEN8

const unsigned SS = QSC_INSTR_SS, SY = QSC_INSTR_SY;

TEST(QscDelay, Values)
{
   for (bool g7 : {false, true}) {
      SCOPED_TRACE(g7 ? "gen 7" : "gen 6");
      const unsigned alu = g7 ? 2 : 3, non_alu = g7 ? 5 : 6;
      auto prog = [&](const std::string &t) { return g7 ? new Prog(GEN7, t) : new Prog(GEN6, t); };
      {
         std::unique_ptr<Prog> p(prog("add.f r0.x, r1.x, r1.y\nmad.f32 r2.x, r3.x, r3.y, r0.x\n"));
         EXPECT_EQ(p->delay(0, 1, 3), 0u);   /* no source 3 */
         EXPECT_EQ(p->delay(0, 1, 2), 1u);   /* the third source is read later */
         EXPECT_EQ(p->delay(0, 1, 0), alu);
      }
      {
         std::unique_ptr<Prog> p(prog("mov.u32u32 r1.x, 5\nadd.u r1.y, r1.z, 1\nadd.u r2.x, r1.x, 1\n"));
         p->in[0]->dsts[0]->num = QSC_REGID_A0;
         p->in[1]->dsts[0]->num = QSC_REGID_A1;
         EXPECT_EQ(p->delay(0, 2, 0), non_alu);
         EXPECT_EQ(p->delay(1, 2, 0), 0u);
      }
      {
         std::unique_ptr<Prog> p(prog("rcp r0.x, r1.x\nadd.f r2.x, r0.x, r1.x\n"));
         EXPECT_EQ(p->delay(0, 1, 0), 0u);
         EXPECT_EQ(p->delay(0, 1, 0, true), 10u);
      }
      {
         /* a shared result of a vector instruction */
         std::unique_ptr<Prog> p(prog("add.f r48.x, r1.x, r1.y\nadd.f r2.x, r48.x, r1.x\n"));
         if (!g7) {
            EXPECT_EQ(p->delay(0, 1, 0, true), 6u);
         }
      }
      {
         std::unique_ptr<Prog> p(prog("add.f hr0.x, hr1.x, hr1.y\nadd.f r2.x, r0.x, r1.x\n"
                                      "add.f r3.x, r1.x, r1.y\nadd.f r4.x, r5.x, r3.x\n"));
         EXPECT_EQ(p->delay(0, 1, 0), alu + 3);
         p->in[3]->opc = OPC_SWZ;
         EXPECT_EQ(p->delay(2, 3, 1), alu - 1);
      }
      for (uint32_t opc : {(uint32_t)OPC_BR, (uint32_t)OPC_SAM, (uint32_t)OPC_END}) {
         std::unique_ptr<Prog> p(prog("add.f r0.x, r1.x, r1.y\nadd.f r2.x, r0.x, r1.x\n"));
         p->in[1]->opc = opc;
         EXPECT_EQ(p->delay(0, 1, 0), opc == OPC_END ? 0u : non_alu) << opc;
      }
   }
   /* a repeated assigner: r0.z is written two steps after r0.x */
   Prog r(GEN6, "(rpt3)add.f r0.x, (r)r1.x, (r)r2.x\nadd.f r3.x, r0.z, r1.x\n");
   r.in[0]->dsts[0]->wrmask = 0xf;
   EXPECT_EQ(qsc_delayslots_with_repeat(r.c(), r.in[0], r.in[1], 0, 0), 2u);
}

TEST(QscDelay, ScalarAlu)
{
   Prog p(GEN7, "add.u r48.x, r48.y, 1\nadd.u r48.z, r48.x, 1\nadd.u hr49.x, hr48.y, 1\nadd.u r48.w, r48.x, 1\n");
   ASSERT_TRUE(is_scalar_alu(p.in[0], p.c()));
   EXPECT_EQ(p.delay(0, 1, 0), 0u);
   EXPECT_EQ(p.delay(0, 1, 0, true), 0u);
   EXPECT_EQ(p.delay(2, 3, 0), 0u); /* the other precision: covered by (ss) */
   EXPECT_EQ(p.delay(2, 3, 0, true), 6u);
}

/* The kept traits, which take an ALU opcode's classes from its results
 * alone (in line for one result in no address register), are the classes
 * asked one by one, for every opcode; a second, shared result makes an ss
 * producer of any. */
TEST(QscDelay, KeptTraitsAreTheAskedClasses)
{
   QscDevice dev(GEN7);
   for (uint32_t opc = 0; opc < 9 * 128; opc++)
      for (uint32_t dst_flags : {0u, (uint32_t)QSC_REG_SHARED, (uint32_t)QSC_REG_UNIFORM})
         for (uint16_t dst_num : {(uint16_t)4, (uint16_t)QSC_REGID_A0, (uint16_t)QSC_REGID_A1})
            for (unsigned num_dsts : {1u, 2u}) {
               qsc_reg d = {}, d2 = {}, s = {};
               d.flags = dst_flags;
               d.num = dst_num;
               d.wrmask = 1;
               d2.flags = QSC_REG_SHARED;
               d2.num = 196;
               d2.wrmask = 1;
               s.flags = QSC_REG_SHARED;
               s.num = 200;
               s.wrmask = 1;
               qsc_reg *dp[2] = {&d, &d2}, *sp = &s;
               qsc_instr i = {};
               i.opc = opc;
               i.num_dsts = num_dsts;
               i.num_srcs = 1;
               i.dsts = dp;
               i.srcs = &sp;
               qsc_delay_traits t;
               qsc_delay_traits_init(&t, dev.compiler, &i);
               EXPECT_EQ(t.meta, qsc_is_meta(&i)) << opc;
               EXPECT_EQ(t.writes_addr, qsc_writes_addr0(&i) || qsc_writes_addr1(&i)) << opc << " " << dst_num;
               EXPECT_EQ(t.scalar_alu, is_scalar_alu(&i, dev.compiler)) << opc;
               EXPECT_EQ(t.ss_producer, is_ss_producer(&i)) << opc << " " << dst_flags << " " << num_dsts;
               EXPECT_EQ(t.sy_producer, is_sy_producer(&i)) << opc;
               EXPECT_EQ(qsc_producer_flags(&i), (is_ss_producer(&i) ? (unsigned)QSC_INSTR_SS : 0u) |
                                                    (is_sy_producer(&i) ? (unsigned)QSC_INSTR_SY : 0u))
                  << opc << " " << dst_flags;
               EXPECT_EQ(t.non_alu_reader, qsc_is_flow(&i) || qsc_is_sfu(&i) || qsc_is_tex(&i) || qsc_is_mem(&i))
                  << opc;
            }
}

TEST(QscLegalizeState, SyncFlags)
{
   {
      Prog p(GEN6, "shpe\n");
      EXPECT_EQ(p.flags_of(0), SS | SY);
   }
   {
      Prog p(GEN6, "bar\nadd.f r2.x, r1.x, r1.y\nadd.f r3.x, r1.x, r1.y\n");
      EXPECT_EQ(p.flags_of(1), SS | SY);
      EXPECT_EQ(p.flags_of(2), 0u);
      p.in[0]->opc = OPC_ALIAS;
      EXPECT_EQ(p.flags_of(1), 0u);
   }
   {
      Prog p(GEN6, "rcp r0.x, r1.x\nadd.f r2.x, r0.x, r1.x\nadd.f r3.x, r0.x, r1.x\n");
      EXPECT_EQ(p.flags_of(1), SS);
      EXPECT_EQ(p.flags_of(2), 0u);
   }
   {
      /* the result needs (sy); a writer of a source the sam still reads (ss)
       * unless it waits with (sy) anyway */
      Prog p(GEN6, "sam (f32)(xyzw)r0.x, r4.x, s#0, t#0\nmov.u32u32 r2.x, r0.y\nmov.u32u32 r4.x, r1.x\n"
                   "mov.u32u32 r4.x, r0.z\n");
      EXPECT_EQ(p.in[0]->dsts[0]->wrmask, 0xf);
      qsc_legalize_state s = p.state(1);
      EXPECT_EQ(p.flags_in(s, 1), SY);
      EXPECT_EQ(p.flags_in(s, 2), SS);
      EXPECT_EQ(p.flags_in(s, 3), SY);
   }
   {
      Prog p(GEN6, "ldc.offset0.1.imm r0.x, 4, 2\nadd.u r2.x, r0.x, 1\n");
      EXPECT_EQ(p.flags_of(1), SY);
      p.in[0]->dsts[0]->flags |= QSC_REG_DUMMY;
      EXPECT_EQ(p.flags_of(1), 0u);
   }
   {
      Prog p(GEN6, "stc.u32 c[16], r0.x, 4\nadd.u r2.x, c4.x, r1.x\nadd.u r2.x, c5.x, r1.x\n"
                   "add.u r2.x, c5.x, r1.x\n");
      p.in[0]->cat6.dst_offset = 16;
      EXPECT_EQ(p.in[0]->cat6.immed, 4);
      qsc_legalize_state s = p.state(1);
      EXPECT_EQ(p.flags_in(s, 1), SS);
      EXPECT_EQ(p.flags_in(s, 2), 0u);
      p.in[3]->srcs[0]->flags |= QSC_REG_RELATIV;
      EXPECT_EQ(p.flags_in(s, 3), SS);
   }
   {
      /* scalar writes of one precision, read at the other or by the vector unit */
      Prog p(GEN7, "add.u hr48.x, hr48.y, 1\nadd.u r48.z, r48.x, 1\nadd.u hr49.x, hr48.x, 1\n"
                   "add.u hr2.x, hr48.x, 1\n");
      ASSERT_TRUE(is_scalar_alu(p.in[0], p.c()));
      qsc_legalize_state s = p.state(1);
      EXPECT_EQ(p.flags_in(s, 1), SS);
      EXPECT_EQ(p.flags_in(s, 2), 0u);
      EXPECT_EQ(p.flags_in(s, 3), SS);
   }
}

TEST(QscLegalizeState, Delays)
{
   for (auto gen : {6, 7, 8}) {
      SCOPED_TRACE(gen);
      auto mk = [&](const std::string &t) {
         return gen == 6 ? new Prog(GEN6, t) : gen == 7 ? new Prog(GEN7, t) : new Prog(GEN8, t);
      };
      std::unique_ptr<Prog> p(mk("add.f r0.x, r1.x, r1.y\nmul.f r2.x, r0.x, r1.x\n"));
      const unsigned alu = p->c()->delay_alu, non_alu = p->c()->delay_non_alu;
      EXPECT_EQ(alu, gen == 7 ? 2u : 3u);
      EXPECT_EQ(p->delay_of(1), alu);
      p->in[1]->opc = OPC_SAM;
      EXPECT_EQ(p->delay_of(1), non_alu);
      std::unique_ptr<Prog> h(mk("add.f r0.x, r1.x, r1.y\nadd.f hr2.x, hr0.x, hr1.x\n"));
      EXPECT_EQ(h->delay_of(1), non_alu); /* merged registers alias */
      std::unique_ptr<Prog> r(mk("(rpt2)add.f r0.x, (r)r1.x, (r)r2.x\nadd.f r3.x, r0.z, r1.x\n"
                                 "add.f r3.x, r0.x, r1.x\n"));
      r->in[0]->dsts[0]->wrmask = 0x7;
      qsc_legalize_state st = r->state(1);
      EXPECT_EQ(qsc_required_delay(&st, r->c(), r->in[1]), qsc_required_delay(&st, r->c(), r->in[2]) + 2);
   }
}

/* The update of a vector ALU result in the low full registers takes a
 * short path that the update with known words does not: both leave the
 * same state (Prog::state compares them) at the short path's edges. */
TEST(QscLegalizeState, ShortAluUpdateIsTheFullOne)
{
   for (auto gen : {6, 7, 8}) {
      SCOPED_TRACE(gen);
      const std::string text = "(rpt2)add.f r0.x, (r)r1.x, (r)r2.x\n" /* a gap under repeat */
                               "(rpt1)add.f r23.w, (r)r1.x, (r)r2.x\n" /* across the last register */
                               "add.f r23.w, r1.x, r1.y\n"
                               "add.f r24.x, r1.x, r1.y\n"
                               "(nop2) add.f r5.y, r1.x, r1.y\n"
                               "add.f r48.x, r1.x, r1.y\n"
                               "add.f hr2.x, hr1.x, hr1.y\n"
                               "cmps.f.ge p0.x, r0.y, r0.z\n"
                               "sam (f32)(xyzw)r8.x, r4.x, s#0, t#0\n"
                               "add.f r9.x, r8.x, r48.x\n" /* waits with both flags */
                               "(rpt3)mul.f r0.x, (r)r9.x, (r)r2.x\n"
                               "add.u r48.y, r48.x, 1\n";
      std::unique_ptr<Prog> p(gen == 6   ? new Prog(GEN6, text)
                              : gen == 7 ? new Prog(GEN7, text)
                                         : new Prog(GEN8, text));
      ASSERT_EQ(p->in.size(), 12u);
      p->in[0]->dsts[0]->wrmask = 0x5;
      p->in[1]->dsts[0]->wrmask = 0x3;
      p->in[10]->dsts[0]->wrmask = 0xb;
      const qsc_legalize_state s = p->state(12);
      EXPECT_NE(s.alu_ready_full[95], 0u);
      EXPECT_NE(s.non_alu_ready_half[2 * 21 + 1], 0u); /* r5.y's second half */
   }
}

/* The update of an ALU result in the full shared registers takes a short
 * path, with known words or without: Prog::state holds it to the full one
 * on scalar and vector results in the shared file, repeated ones, sources
 * read after issue, pending constants, half and out-of-file registers and
 * a wait for a texture's sources. */
TEST(QscLegalizeState, ShortSharedAluPathsAreTheFullOnes)
{
   for (auto gen : {6, 7, 8}) {
      SCOPED_TRACE(gen);
      const std::string text = "add.u r48.x, r48.y, 1\n"
                               "mov.u32u32 r48.z, r48.x\n"          /* a vector move waits */
                               "(rpt1)add.u r49.x, (r)r48.x, 2\n"
                               "add.f r50.y, r48.x, c2.x\n"
                               "stc.u32 c[16], r0.x, 4\n"
                               "add.u r51.x, c4.x, r48.z\n"          /* a pending constant */
                               "add.f hr48.x, hr48.y, hr49.x\n"      /* half shared */
                               "sam (f32)(xy)r0.x, r48.w, s#0, t#0\n"
                               "add.u r48.w, r50.y, 3\n"            /* overwrites what the texture reads */
                               "add.f r2.x, r0.x, r49.x\n"
                               "add.u r55.w, r55.z, r48.y\n"         /* the file's last components */
                               "add.f r3.x, r55.w, r7.w\n"
                               "(nop2) mov.u32u32 r52.x, r3.x\n"
                               "add.u r48.x, r52.x, r49.y\n";
      std::unique_ptr<Prog> p(gen == 6   ? new Prog(GEN6, text)
                              : gen == 7 ? new Prog(GEN7, text)
                                         : new Prog(GEN8, text));
      ASSERT_EQ(p->in.size(), 14u);
      for (qsc_instr *i : p->in)
         if (i->opc == OPC_STC)
            i->cat6.dst_offset = 16;
      p->in[2]->dsts[0]->wrmask = 0x3;
      p->in[10]->dsts[0]->wrmask = 0x3; /* on past the file */
      const qsc_legalize_state s = p->state(14);
      EXPECT_NE(s.mask_classes, 0u);
      EXPECT_NE(p->in[8]->flags & (QSC_INSTR_SS | QSC_INSTR_SY), 0u);
   }
}

/* Empty blocks of one program, for the state merges over predecessors. */
struct Blocks {
   QscDevice dev;
   qsc_shader_variant *v;
   qsc_block *b[4];
   Blocks(uint32_t gpu_id, uint64_t chip_id, unsigned n) : dev(gpu_id, chip_id)
   {
      v = rzalloc(nullptr, qsc_shader_variant);
      v->compiler = dev.compiler;
      qsc_ir *ir = qsc_create(dev.compiler, v);
      for (unsigned k = 0; k < n; k++) {
         b[k] = qsc_block_create(ir);
         qsc_list_add_tail(&b[k]->node, &ir->blocks);
      }
   }
   ~Blocks() { ralloc_free(v); }
};

TEST(QscLegalizeState, MergeTakesTheLatestReadyCycle)
{
   Blocks g(GEN6, 3);
   QscDevice &dev = g.dev;
   qsc_block *const *b = g.b;
   qsc_block_add_predecessor(b[2], b[0]);
   qsc_block_add_predecessor(b[2], b[1]);
   static qsc_legalize_state s[2];
   for (auto &x : s)
      qsc_init_legalize_state(&x, dev.compiler);
   s[0].alu_ready_full[4] = 10, s[0].cycle = 8;
   s[1].alu_ready_full[4] = 4, s[1].cycle = 12;
   s[1].next_needs_sy = 1;
   b[0]->pass_data = &s[0];
   b[1]->pass_data = &s[1];
   qsc_legalize_state m, again;
   qsc_init_legalize_state(&m, dev.compiler);
   auto get = [](qsc_block *blk, void *) { return (qsc_legalize_state *)blk->pass_data; };
   qsc_merge_pred_legalize_states(&m, b[2], get, nullptr);
   EXPECT_EQ(m.alu_ready_full[4], 2u);
   EXPECT_EQ(m.cycle, 0u);
   EXPECT_TRUE(m.next_needs_sy);
   again = m;
   qsc_merge_pred_legalize_states(&again, b[2], get, nullptr);
   EXPECT_TRUE(qsc_legalize_state_equal(&m, &again));
}

/* The class summary as the masks and constant sets hold it, set in s. */
void summarize(qsc_legalize_state &s)
{
   const regmask *row[8] = {&s.pending_ss, &s.pending_ss_scalar_half, &s.pending_ss_scalar_full, &s.war_ss,
                            &s.war_sy,      &s.war_ss_or_sy,           &s.war_scalar,             &s.pending_sy};
   uint32_t classes = 0;
   for (unsigned k = 0; k < 8; k++) {
      uint64_t gpr = 0, half = 0;
      for (uint64_t w : row[k]->gpr)
         gpr |= w;
      for (uint64_t w : row[k]->half)
         half |= w;
      const uint64_t per_class[4] = {gpr, half, row[k]->shared[0], row[k]->other[0]};
      for (unsigned c = 0; c < 4; c++)
         classes |= (uint32_t)(per_class[c] != 0) << (4 * k + c);
   }
   uint64_t ss = 0, sy = 0;
   for (unsigned k = 0; k < QSC_CONST_COMPONENTS / 64; k++)
      ss |= s.pending_ss_const[k], sy |= s.pending_sy_const[k];
   s.mask_classes = classes;
   s.const_pending = (uint32_t)(ss != 0) | (uint32_t)(sy != 0) << 1;
}

/* That the summary in s is the one its masks and sets give. */
void expect_summary_exact(const qsc_legalize_state &s, const std::string &what)
{
   static qsc_legalize_state t;
   t = s;
   summarize(t);
   EXPECT_EQ(s.mask_classes, t.mask_classes) << what;
   EXPECT_EQ(s.const_pending, t.const_pending) << what;
}

/* Starting a block's state takes the first predecessor's tables instead of
 * merging them with zeroes: the same state as a merge into a new one, with
 * a second logical predecessor and one reached only physically. */
TEST(QscLegalizeState, StartIsAMergeIntoANewState)
{
   Blocks g(GEN7, 4);
   QscDevice &dev = g.dev;
   qsc_block *const *b = g.b;
   qsc_block_add_predecessor(b[3], b[0]);
   qsc_block_add_predecessor(b[3], b[1]);
   qsc_block_link_physical(b[0], b[3]);
   qsc_block_link_physical(b[2], b[3]);
   static qsc_legalize_state s[3], merged, started;
   uint32_t seed = 11;
   auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
   for (unsigned k = 0; k < 3; k++) {
      qsc_init_legalize_state(&s[k], dev.compiler);
      s[k].cycle = next() % 64;
      s[k].next_needs_ss = k == 1;
      for (regmask *m : {&s[k].pending_ss, &s[k].pending_ss_scalar_half, &s[k].pending_ss_scalar_full,
                         &s[k].war_ss, &s[k].war_sy, &s[k].war_ss_or_sy, &s[k].war_scalar, &s[k].pending_sy}) {
         uint64_t *w = &m->mergedregs;
         for (unsigned x = 1; x < sizeof(*m) / 8; x++)
            w[x] = (uint64_t)next() << 32 | next();
      }
      for (unsigned x = 0; x < QSC_CONST_COMPONENTS / 64; x++)
         s[k].pending_ss_const[x] = next() & next(), s[k].pending_sy_const[x] = next() & next();
      /* a merge passes over what a state's summary says is empty: some
       * classes and sets are */
      if (k == 1) {
         memset(s[k].war_sy.gpr, 0, sizeof(s[k].war_sy.gpr));
         s[k].pending_ss.shared[0] = s[k].war_ss.other[0] = 0;
         memset(s[k].pending_ss_const, 0, sizeof(s[k].pending_ss_const));
      }
      summarize(s[k]);
      for (uint32_t *t : {s[k].alu_ready_full, s[k].alu_ready_half, s[k].non_alu_ready_full, s[k].non_alu_ready_half})
         for (unsigned x = 0; x < 192; x++)
            t[x] = next() % 96;
      for (uint32_t &x : s[k].pred_ready)
         x = next() % 96;
      for (uint32_t &x : s[k].addr_ready)
         x = next() % 96;
      b[k]->pass_data = &s[k];
   }
   auto get = [](qsc_block *blk, void *) { return (qsc_legalize_state *)blk->pass_data; };
   qsc_init_legalize_state(&merged, dev.compiler);
   qsc_merge_pred_legalize_states(&merged, b[3], get, nullptr);
   memset(&started, 0xa5, sizeof(started));
   qsc_start_legalize_state(&started, dev.compiler, qsc_ready_extent{192, 192}, b[3], get, nullptr);
   EXPECT_TRUE(qsc_legalize_state_equal(&merged, &started));
   /* the masks and sets are the unions: every unit of the logical
    * predecessors, the shared ones of the physical predecessors */
   auto words = [](const qsc_legalize_state &x, unsigned place) { return &(&x.pending_ss)[place].mergedregs; };
   const unsigned shared_word = offsetof(regmask, shared) / 8;
   for (unsigned k = 0; k < 8; k++)
      for (unsigned w = 1; w < sizeof(regmask) / 8; w++) {
         uint64_t want = 0xb9u >> k & 1 ? words(s[0], k)[w] | words(s[1], k)[w] : 0;
         if (w == shared_word && (0x47u >> k & 1))
            want |= words(s[0], k)[w] | words(s[2], k)[w];
         EXPECT_EQ(words(started, k)[w], want) << "mask " << k << " word " << w;
      }
   for (unsigned x = 0; x < QSC_CONST_COMPONENTS / 64; x++) {
      EXPECT_EQ(started.pending_ss_const[x], s[0].pending_ss_const[x] | s[1].pending_ss_const[x]);
      EXPECT_EQ(started.pending_sy_const[x], s[0].pending_sy_const[x] | s[1].pending_sy_const[x]);
   }
   expect_summary_exact(started, "started");
   /* and without a predecessor that has a state */
   b[0]->pass_data = b[1]->pass_data = nullptr;
   qsc_init_legalize_state(&merged, dev.compiler);
   qsc_merge_pred_legalize_states(&merged, b[3], get, nullptr);
   qsc_start_legalize_state(&started, dev.compiler, qsc_ready_extent{192, 192}, b[3], get, nullptr);
   EXPECT_TRUE(qsc_legalize_state_equal(&merged, &started));
}

/* The summary of which masks hold which classes stays exact through every
 * update, flag, merge and start: states with the same masks compare equal,
 * and an operand passed over really meets no mask. */
TEST(QscLegalizeState, ClassSummaryFollowsTheMasks)
{
   const std::string text = "stc.u32 c[16], r0.x, 4\n"
                            "sam (f32)(xyzw)r0.x, r4.x, s#0, t#0\n"
                            "add.u hr48.x, hr48.y, 1\n"
                            "rcp r8.x, r1.x\n"
                            "add.f r48.z, r1.x, r1.y\n"
                            "ldc.offset0.1.imm r2.x, 4, 2\n"
                            "add.u r2.y, c4.x, r1.x\n"
                            "add.u hr49.x, hr48.x, 1\n"
                            "mov.u32u32 r4.x, r0.z\n"
                            "add.f r3.x, r8.x, r48.z\n"
                            "add.u r5.x, r2.x, 1\n";
   Prog p(GEN7, text);
   ASSERT_EQ(p.in.size(), 11u);
   p.in[0]->cat6.dst_offset = 16;
   std::vector<qsc_legalize_state> states(p.in.size() + 1);
   for (unsigned k = 0; k <= p.in.size(); k++) {
      states[k] = p.state(k);
      expect_summary_exact(states[k], "after " + std::to_string(k));
   }
   /* some instruction waited and cleared masks on the way */
   bool waited = false;
   for (qsc_instr *i : p.in)
      waited |= (i->flags & (QSC_INSTR_SS | QSC_INSTR_SY)) != 0;
   EXPECT_TRUE(waited);

   Blocks g(GEN7, 4);
   qsc_block *const *b = g.b;
   qsc_block_add_predecessor(b[3], b[0]);
   qsc_block_add_predecessor(b[3], b[1]);
   qsc_block_link_physical(b[2], b[3]);
   for (unsigned a : {2u, 5u, 9u})
      for (unsigned c : {1u, 4u, 5u, 11u}) {
         const std::string what = "states " + std::to_string(a) + " and " + std::to_string(c);
         qsc_legalize_state m = states[a];
         qsc_merge_legalize_state(&m, &states[c]);
         expect_summary_exact(m, what);
         /* a physical predecessor gives only its shared units */
         b[0]->pass_data = &states[a];
         b[1]->pass_data = &states[3];
         b[2]->pass_data = &states[c];
         auto get = [](qsc_block *blk, void *) { return (qsc_legalize_state *)blk->pass_data; };
         static qsc_legalize_state started;
         qsc_start_legalize_state(&started, p.c(), qsc_ready_extent{192, 192}, b[3], get, nullptr);
         expect_summary_exact(started, what + " started");
      }
}

/* States narrowed to an extent merge their tables as whole ones do, and a
 * result past the extent widens it. */
TEST(QscLegalizeState, NarrowedTablesMergeAsWholeOnes)
{
   QscDevice dev(GEN7);
   const qsc_ready_extent extent = {16, 32};
   static qsc_legalize_state own, theirs, own_whole, theirs_whole;
   qsc_init_legalize_state_within(&own, dev.compiler, extent);
   qsc_init_legalize_state_within(&theirs, dev.compiler, extent);
   theirs.cycle = 20;
   uint32_t seed = 5;
   auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
   for (qsc_legalize_state *x : {&own, &theirs}) {
      for (unsigned k = 0; k < extent.full; k++)
         x->alu_ready_full[k] = next() % 48, x->non_alu_ready_full[k] = next() % 48;
      for (unsigned k = 0; k < extent.half; k++)
         x->alu_ready_half[k] = next() % 48, x->non_alu_ready_half[k] = next() % 48;
      for (uint32_t &p : x->pred_ready)
         p = next() % 48;
   }
   own_whole = own, theirs_whole = theirs;
   own_whole.full_extent = own_whole.half_extent = theirs_whole.full_extent = theirs_whole.half_extent = 192;
   qsc_merge_legalize_state(&own, &theirs);
   qsc_merge_legalize_state(&own_whole, &theirs_whole);
   EXPECT_EQ(own.full_extent, extent.full);
   EXPECT_EQ(own.half_extent, extent.half);
   own.full_extent = own.half_extent = 192;
   EXPECT_TRUE(qsc_legalize_state_equal(&own, &own_whole));

   /* r5.x in the full tables, hr12 and hr13 in the half ones */
   Prog p(GEN7, "add.f r5.x, r1.x, r2.x\n");
   qsc_legalize_state s;
   qsc_init_legalize_state_within(&s, p.c(), qsc_ready_extent{4, 4});
   qsc_update_legalize_state(&s, p.c(), p.in[0]);
   EXPECT_EQ(s.full_extent, 24u);
   EXPECT_EQ(s.half_extent, 44u);
   EXPECT_NE(s.alu_ready_full[20], 0u);
}

/* Every entry of every ready table: the predecessor's cycle taken off
 * (none below zero) and the larger kept, also for values of the top bit. */
TEST(QscLegalizeState, MergeOfEveryReadyEntry)
{
   QscDevice dev(GEN7);
   static qsc_legalize_state own, theirs, before;
   qsc_init_legalize_state(&own, dev.compiler);
   qsc_init_legalize_state(&theirs, dev.compiler);
   theirs.cycle = 0x80000005u;
   const uint32_t edges[] = {0,           1,           5,           0x80000004u, 0x80000005u,
                             0x80000006u, 0x7fffffffu, 0x80000000u, 0xffffffffu, 0x80000015u};
   uint32_t seed = 7;
   auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
   uint32_t *const own_tables[] = {own.alu_ready_full, own.alu_ready_half, own.non_alu_ready_full,
                                   own.non_alu_ready_half, own.pred_ready};
   uint32_t *const their_tables[] = {theirs.alu_ready_full, theirs.alu_ready_half, theirs.non_alu_ready_full,
                                     theirs.non_alu_ready_half, theirs.pred_ready};
   const unsigned sizes[] = {192, 192, 192, 192, 4};
   for (unsigned t = 0; t < 5; t++)
      for (unsigned k = 0; k < sizes[t]; k++) {
         their_tables[t][k] = k % 3 ? edges[next() % 10] : next();
         own_tables[t][k] = k % 2 ? edges[next() % 10] : next() >> (next() % 32);
      }
   before = own;
   qsc_merge_legalize_state(&own, &theirs);
   const uint32_t *const before_tables[] = {before.alu_ready_full, before.alu_ready_half, before.non_alu_ready_full,
                                            before.non_alu_ready_half, before.pred_ready};
   for (unsigned t = 0; t < 5; t++)
      for (unsigned k = 0; k < sizes[t]; k++) {
         const uint32_t x = their_tables[t][k];
         const uint32_t want = std::max(before_tables[t][k], x > theirs.cycle ? x - theirs.cycle : 0u);
         ASSERT_EQ(own_tables[t][k], want) << "table " << t << " entry " << k << " theirs " << x;
      }
}

/* A state kept by the state functions alone merges only its late
 * registers: the same tables as a merge of the whole ones, fresh or not,
 * after every prefix of a program, again from a started state a few
 * results on, and from one whose ring the merges overflow. */
TEST(QscLegalizeState, KeptStatesMergeAsWholeOnes)
{
   uint32_t seed = 3;
   auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
   const char *comps = "xyzw";
   std::string text;
   for (unsigned k = 0; k < 80; k++) {
      const std::string c(1, comps[next() % 4]);
      switch (next() % 8) {
      case 0: text += "add.f hr" + std::to_string(next() % 120) + "." + c + ", hr1.x, hr1.y\n"; break;
      case 1: text += "cmps.f.ge p0.x, r0.y, r0.z\n"; break;
      case 2: text += "(rpt1)add.f r" + std::to_string(next() % 60) + ".x, (r)r0.y, c1.z\n"; break;
      case 3: text += "(nop2) add.f r" + std::to_string(100 + next() % 80) + "." + c + ", r0.y, c1.z\n"; break;
      case 4: text += "sam (f32)(xyzw)r" + std::to_string(next() % 90) + ".x, r4.x, s#0, t#0\n"; break;
      default: text += "add.f r" + std::to_string(next() % 96) + "." + c + ", r0.x, r0.y\n"; break;
      }
   }
   Prog p(GEN7, text);
   ASSERT_EQ(p.in.size(), 80u);
   Blocks g(GEN7, 3);
   qsc_block *const *b = g.b;
   qsc_block_add_predecessor(b[1], b[0]);
   auto get = [](qsc_block *blk, void *) { return (qsc_legalize_state *)blk->pass_data; };
   auto run = [&](qsc_legalize_state *s, unsigned from, unsigned to) {
      for (unsigned k = from; k < to; k++) {
         p.in[k]->flags |= qsc_required_sync_flags(s, p.c(), p.in[k]);
         qsc_update_legalize_state(s, p.c(), p.in[k]);
      }
   };
   /* a merge of theirs and of theirs with every bound open; own_whole,
    * started from the open one, has the bounds a whole merge leaves */
   static qsc_legalize_state own_whole;
   auto expect_whole = [&](const qsc_legalize_state &theirs, const std::string &what) {
      static qsc_legalize_state whole, own, into, into_whole;
      whole = theirs;
      whole.cold_bound = UINT32_MAX;
      b[0]->pass_data = const_cast<qsc_legalize_state *>(&theirs);
      qsc_start_legalize_state(&own, p.c(), qsc_ready_extent{0, 0}, b[1], get, nullptr);
      b[0]->pass_data = &whole;
      qsc_start_legalize_state(&own_whole, p.c(), qsc_ready_extent{0, 0}, b[1], get, nullptr);
      EXPECT_TRUE(qsc_legalize_state_equal(&own, &own_whole)) << what << " started";
      into = into_whole = p.state(40);
      qsc_merge_legalize_state(&into, &theirs);
      qsc_merge_legalize_state(&into_whole, &whole);
      EXPECT_TRUE(qsc_legalize_state_equal(&into, &into_whole)) << what << " merged";
      return own;
   };
   /* every prefix merged into one state at cycle 0 overflows its ring
    * with registers not yet caught up with */
   static qsc_legalize_state gathered;
   qsc_init_legalize_state_kept(&gathered, p.c(), qsc_ready_extent{0, 0});
   for (unsigned upto = 0; upto <= p.in.size(); upto++) {
      static qsc_legalize_state kept, started;
      qsc_init_legalize_state_kept(&kept, p.c(), qsc_ready_extent{0, 0});
      run(&kept, 0, upto);
      const std::string what = "after " + std::to_string(upto);
      started = expect_whole(kept, what);
      /* a short block after one whose state came of whole tables */
      static qsc_legalize_state rebuilt;
      rebuilt = own_whole;
      run(&started, upto, std::min(upto + 3, (unsigned)p.in.size()));
      expect_whole(started, what + " and three more");
      expect_whole(rebuilt, what + " from whole tables");
      if (upto < p.in.size()) {
         /* the flags the instruction has, so that the program stays the same */
         qsc_update_legalize_state(&rebuilt, p.c(), p.in[upto]);
         expect_whole(rebuilt, what + " from whole tables and one more");
      }
      qsc_merge_legalize_state(&gathered, &kept);
      expect_whole(gathered, what + " gathered");
   }
}

/* ------------------------------------------------------------------------ */
/* Before register allocation                                               */

struct Ssa {
   QscDevice dev;
   qsc_shader_variant *v;
   qsc_ir *ir;
   qsc_block *b;

   explicit Ssa(zuna_shader_stage stage = ZUNA_SHADER_COMPUTE) : dev(GEN7)
   {
      v = rzalloc(nullptr, qsc_shader_variant);
      v->compiler = dev.compiler;
      v->stage = stage;
      ir = qsc_create(dev.compiler, v);
      ir->type = stage;
      b = qsc_block_create(ir);
      qsc_list_add_tail(&b->node, &ir->blocks);
   }
   ~Ssa() { ralloc_free(v); }

   /* An instruction with one SSA result (wrmask) reading the given values. */
   qsc_instr *op(uint32_t opc, std::vector<qsc_instr *> srcs = {}, unsigned wrmask = 1)
   {
      qsc_instr *i = qsc_instr_create_at_end(b, opc, 1, (unsigned)std::max<size_t>(srcs.size(), 1));
      qsc_reg *d = qsc_dst_create(i, QSC_REGID_INVALID, QSC_REG_SSA);
      d->instr = i;
      d->wrmask = (uint16_t)wrmask;
      if (srcs.empty())
         qsc_src_create(i, 0, QSC_REG_IMMED);
      for (qsc_instr *s : srcs) {
         qsc_reg *r = qsc_src_create(i, QSC_REGID_INVALID, QSC_REG_SSA);
         r->def = s->dsts[0];
         r->wrmask = s->dsts[0]->wrmask;
      }
      return i;
   }
   qsc_instr *a0(qsc_instr *value)
   {
      qsc_instr *m = op(OPC_MOV, {value});
      m->dsts[0]->num = QSC_REGID_A0;
      return m;
   }
   qsc_instr *user(qsc_instr *addr, std::vector<qsc_instr *> srcs = {})
   {
      qsc_instr *u = op(OPC_ADD_U, srcs);
      qsc_instr_set_address(u, addr);
      return u;
   }
   std::vector<qsc_instr *> order() const
   {
      std::vector<qsc_instr *> r;
      qsc_foreach_instr (i, &b->instr_list)
         r.push_back(i);
      return r;
   }
   static size_t pos(const std::vector<qsc_instr *> &o, const qsc_instr *i)
   {
      return (size_t)(std::find(o.begin(), o.end(), i) - o.begin());
   }

   /* The order respects every SSA, array and ordering dependency, and at
    * most one a0.x and one a1.x write is live at any point. */
   void check() const
   {
      std::vector<qsc_instr *> o = order();
      for (size_t k = 0; k < o.size(); k++) {
         qsc_instr *i = o[k];
         for (unsigned s = 0; s < i->num_srcs; s++) {
            qsc_instr *p = qsc_ssa_src_instr(i->srcs[s]);
            if (p && p->block == b) {
               EXPECT_LT(pos(o, p), k) << "source " << s << " of instruction " << k;
            }
         }
         for (unsigned d = 0; d < i->deps_count; d++) {
            if (i->deps[d]) {
               EXPECT_LT(pos(o, i->deps[d]), k) << "dependency of instruction " << k;
            }
         }
      }
      for (unsigned a = 0; a < 2; a++) {
         const qsc_instr *live = nullptr;
         for (qsc_instr *i : o) {
            if (i->address && i->address->num == QSC_REGID_A0 + a) {
               EXPECT_EQ(i->address->def->instr, live) << "a reader of another address write";
            }
            if (a == 0 ? qsc_writes_addr0(i) : qsc_writes_addr1(i))
               live = i;
         }
      }
   }
};

TEST(QscSchedDeps, BarrierClasses)
{
   Ssa s;
   qsc_instr *x = s.op(OPC_MOV);
   qsc_instr *st1 = s.op(OPC_STC, {x}), *ld = s.op(OPC_LDC, {x}), *st2 = s.op(OPC_STC, {x});
   st1->access_kinds = st2->access_kinds = QSC_BARRIER_CONST_W;
   st1->ordered_kinds = st2->ordered_kinds = QSC_BARRIER_BUFFER_R;
   ld->access_kinds = QSC_BARRIER_BUFFER_R;
   ld->ordered_kinds = QSC_BARRIER_CONST_W;
   qsc_instr *l1 = s.op(OPC_LDG, {x}), *l2 = s.op(OPC_LDG, {x}), *l3 = s.op(OPC_LDG, {x});
   l1->access_kinds = l2->access_kinds = l3->access_kinds = QSC_BARRIER_IMAGE_R;
   EXPECT_TRUE(qsc_sched_add_deps(s.ir));
   auto deps = [](qsc_instr *i) { return std::vector<qsc_instr *>(i->deps, i->deps + i->deps_count); };
   EXPECT_EQ(deps(ld), std::vector<qsc_instr *>{st1});
   EXPECT_EQ(deps(st2), (std::vector<qsc_instr *>{st1, ld}));
   EXPECT_EQ(deps(l2), std::vector<qsc_instr *>{l1});
   EXPECT_EQ(deps(l3), std::vector<qsc_instr *>{l2}); /* a chain, no check beyond the previous */
}

/* A constant store orders the later readers of its constants in its own
 * block, each store adding its dependencies in program order. */
TEST(QscSchedDeps, ConstantStores)
{
   Ssa s;
   auto reader = [&](unsigned num, uint32_t flags = 0) {
      qsc_instr *i = s.op(OPC_MOV);
      i->srcs[0]->flags = QSC_REG_CONST | flags;
      i->srcs[0]->num = num;
      i->srcs[0]->wrmask = 1;
      return i;
   };
   auto store = [&](int offset, int count) {
      qsc_instr *i = s.op(OPC_STC, {s.op(OPC_MOV)});
      i->cat6.dst_offset = offset;
      i->cat6.immed = count;
      return i;
   };
   qsc_instr *before = reader(5);
   qsc_instr *st1 = store(4, 4);
   qsc_instr *r1 = reader(5), *between = reader(9);
   qsc_instr *st2 = store(8, 2);
   qsc_instr *r2 = reader(6), *r3 = reader(9), *rel = reader(0, QSC_REG_RELATIV), *outside = reader(12);
   qsc_instr *gpr = s.op(OPC_MOV, {r1});
   s.b = qsc_block_create(s.ir);
   qsc_list_add_tail(&s.b->node, &s.ir->blocks);
   qsc_instr *next_block = reader(5);
   EXPECT_TRUE(qsc_sched_add_deps(s.ir));
   auto deps = [](qsc_instr *i) { return std::vector<qsc_instr *>(i->deps, i->deps + i->deps_count); };
   using list = std::vector<qsc_instr *>;
   EXPECT_EQ(deps(before), list{});
   EXPECT_EQ(deps(r1), list{st1});
   EXPECT_EQ(deps(between), list{});
   EXPECT_EQ(deps(r2), list{st1});
   EXPECT_EQ(deps(r3), list{st2});
   EXPECT_EQ(deps(rel), (list{st1, st2}));
   EXPECT_EQ(deps(outside), list{});
   EXPECT_EQ(deps(gpr), list{});
   EXPECT_EQ(deps(next_block), list{});
}

TEST(QscSchedDeps, Arrays)
{
   Ssa s;
   auto access = [&](uint32_t kind, unsigned id) {
      qsc_instr *i = s.op(OPC_MOV);
      i->dsts[0]->flags |= QSC_REG_ARRAY;
      i->dsts[0]->array.id = (uint16_t)id;
      i->access_kinds = kind;
      i->ordered_kinds = QSC_BARRIER_ARRAY_R | QSC_BARRIER_ARRAY_W;
      return i;
   };
   qsc_instr *w1 = access(QSC_BARRIER_ARRAY_W, 1), *r2 = access(QSC_BARRIER_ARRAY_R, 2),
             *r1 = access(QSC_BARRIER_ARRAY_R, 1);
   qsc_sched_add_deps(s.ir);
   EXPECT_EQ(r2->deps_count, 0u);
   EXPECT_NE(std::find(r1->deps, r1->deps + r1->deps_count, w1), r1->deps + r1->deps_count);
}

/* Of two heads that take and free no registers, the one with the longer
 * critical path goes first, also when that path runs through an ordering
 * dependency on an instruction listed before the head. */
TEST(QscSched, CriticalPathThroughAnyListOrder)
{
   for (bool chain_first : {false, true}) {
      Ssa s;
      qsc_instr *c = nullptr, *h1 = nullptr, *h2 = nullptr;
      auto chain = [&] {
         c = s.op(OPC_MOV);
         s.op(OPC_ADD_F, {s.op(OPC_ADD_F, {s.op(OPC_ADD_F, {c})})});
      };
      if (chain_first)
         chain();
      h1 = s.op(OPC_MOV, {}, 0);
      qsc_instr_add_dep(s.op(OPC_ADD_F), h1);
      h2 = s.op(OPC_MOV, {}, 0);
      if (!chain_first)
         chain();
      qsc_instr_add_dep(c, h2);
      ASSERT_EQ(qsc_sched(s.ir), 0);
      s.check();
      auto o = s.order();
      EXPECT_LT(Ssa::pos(o, h2), Ssa::pos(o, h1)) << (chain_first ? "chain listed first" : "chain listed last");
   }
}

TEST(QscSched, AddressWritersInterleavedThenSplit)
{
   Ssa s;
   qsc_instr *x = s.op(OPC_MOV), *y = s.op(OPC_MOV);
   qsc_instr *A = s.a0(x), *B = s.a0(y);
   qsc_instr *u1 = s.user(A, {x}), *v = s.user(B, {y}), *u2 = s.user(A, {x});
   /* the last reader of A needs B's reader first: nothing can go until A is copied */
   qsc_instr *u3 = s.user(A, {v});
   qsc_instr_create_at_end(s.b, OPC_END, 0, 0);
   ASSERT_EQ(qsc_sched(s.ir), 0);
   s.check();
   auto o = s.order();
   EXPECT_LT(Ssa::pos(o, u1), Ssa::pos(o, B));
   EXPECT_LT(Ssa::pos(o, u2), Ssa::pos(o, B));
   EXPECT_NE(u3->address->def->instr, A);
   EXPECT_EQ(u3->address->def->instr->opc, OPC_MOV);
   EXPECT_EQ(o.size(), 10u); /* one copy more */
}

TEST(QscSched, AddressReaderListWithHoles)
{
   Ssa s;
   qsc_instr *x = s.op(OPC_MOV);
   qsc_instr *A = s.a0(x);
   s.user(A, {x});
   qsc_array_append(s.ir, s.ir->addr0_readers, (qsc_instr *)nullptr);
   std::swap(s.ir->addr0_readers[0], s.ir->addr0_readers[1]);
   EXPECT_EQ(qsc_sched(s.ir), 0);
   s.check();
}

TEST(QscSched, KillsAndInputFetches)
{
   Ssa s(ZUNA_SHADER_FRAGMENT);
   qsc_instr *c = s.op(OPC_MOV);
   qsc_instr *tex = s.op(OPC_SAM, {c}, 0xf);
   qsc_instr *f1 = s.op(OPC_BARY_F, {c});
   qsc_instr *cond = s.op(OPC_CMPS_F, {c});
   qsc_instr *kill = s.op(OPC_KILL, {cond});
   qsc_instr *f2 = s.op(OPC_BARY_F, {c});
   ASSERT_EQ(qsc_sched(s.ir), 0);
   s.check();
   auto o = s.order();
   EXPECT_LT(Ssa::pos(o, kill), Ssa::pos(o, tex));
   EXPECT_LT(Ssa::pos(o, f1), Ssa::pos(o, kill));
   EXPECT_LT(Ssa::pos(o, f2), Ssa::pos(o, kill));
}

/* A kill waits for the fetches of its own block only: a fetch sunk into a
 * later block (the code after a conditional discard) cannot go before it. */
TEST(QscSched, KillBeforeAFetchOfALaterBlock)
{
   Ssa s(ZUNA_SHADER_FRAGMENT);
   qsc_instr *c = s.op(OPC_MOV);
   qsc_instr *f1 = s.op(OPC_BARY_F, {c});
   qsc_instr *kill = s.op(OPC_KILL, {s.op(OPC_CMPS_F, {c})});
   qsc_block *first = s.b;
   s.b = qsc_block_create(s.ir);
   qsc_list_add_tail(&s.b->node, &s.ir->blocks);
   qsc_block_add_predecessor(s.b, first);
   first->succs[0] = s.b;
   qsc_instr *later = s.op(OPC_BARY_F, {c});
   s.op(OPC_ADD_F, {later});
   ASSERT_EQ(qsc_sched(s.ir), 0);
   s.check();
   s.b = first;
   s.check();
   auto o = s.order();
   EXPECT_LT(Ssa::pos(o, f1), Ssa::pos(o, kill));
   EXPECT_EQ(later->block, first->succs[0]);
}

TEST(QscSched, NinthOutstandingSyProducerWaits)
{
   Ssa s;
   qsc_instr *c = s.op(OPC_MOV);
   std::vector<qsc_instr *> loads, uses;
   for (int k = 0; k < 10; k++)
      loads.push_back(s.op(OPC_LDG, {c}));
   for (int k = 0; k < 10; k++)
      uses.push_back(s.op(OPC_ADD_U, {loads[k]}));
   ASSERT_EQ(qsc_sched(s.ir), 0);
   s.check();
   auto o = s.order();
   size_t first_use = o.size();
   for (qsc_instr *u : uses)
      first_use = std::min(first_use, Ssa::pos(o, u));
   unsigned before = 0;
   for (qsc_instr *l : loads)
      before += Ssa::pos(o, l) < first_use;
   EXPECT_LE(before, 8u);
}

TEST(QscSched, OutputOnlyValueNotPickedFirst)
{
   Ssa s;
   qsc_instr *x = s.op(OPC_MOV);
   qsc_instr *out = s.op(OPC_ADD_F, {x});
   qsc_instr *other = s.op(OPC_MUL_F, {x});
   qsc_instr *col = s.op(OPC_META_COLLECT, {out});
   qsc_instr *end = qsc_instr_create_at_end(s.b, OPC_END, 0, 2);
   for (qsc_instr *src : {col, other}) {
      qsc_reg *r = qsc_src_create(end, QSC_REGID_INVALID, QSC_REG_SSA);
      r->def = src->dsts[0];
   }
   ASSERT_EQ(qsc_sched(s.ir), 0);
   s.check();
   auto o = s.order();
   EXPECT_LT(Ssa::pos(o, other), Ssa::pos(o, out));
}

/* Random blocks of arithmetic, loads, special functions, collects and
 * their splits, kills and address-register readers of interleaved writers:
 * every one is scheduled, stays valid SSA and passes the order check, every
 * pick the kept head ranks or the kept meta heads give is the one a walk of
 * every head gives, and every kept pressure is the one counted afresh. */
TEST(QscSched, RandomBlocks)
{
   uint32_t seed = 7;
   auto rnd = [&](unsigned n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
   };
   unsigned splits = 0;
   qsc_sched_check_picks = true;
   qsc_sched_pick_mismatches = 0;
   qsc_sched_pressure_mismatches = 0;
   for (int prog = 0; prog < 90; prog++) {
      SCOPED_TRACE(prog);
      /* the longer blocks keep many heads at once */
      const int length = prog < 60 ? 30 : 150;
      Ssa s(prog % 2 ? ZUNA_SHADER_FRAGMENT : ZUNA_SHADER_COMPUTE);
      std::vector<qsc_instr *> values = {s.op(OPC_MOV), s.op(OPC_MOV)}, writers;
      auto any = [&] { return values[rnd((unsigned)values.size())]; };
      unsigned readers = 0;
      for (int k = 0; k < length; k++) {
         switch (rnd(8)) {
         case 0: values.push_back(s.op(OPC_ADD_U, {any(), any()})); break;
         case 1: values.push_back(s.op(OPC_LDG, {any()})); break;
         case 2: values.push_back(s.op(OPC_RCP, {any()})); break;
         case 3: {
            /* and its splits, picked ahead of the heads by the meta rule */
            qsc_instr *col = s.op(OPC_META_COLLECT, {any(), any()}, 3);
            values.push_back(col);
            for (unsigned off = 0; off < 2; off++) {
               qsc_instr *split = s.op(OPC_META_SPLIT, {col});
               split->split.off = off;
               values.push_back(split);
            }
            break;
         }
         case 4: writers.push_back(s.a0(any())); break;
         case 5:
            if (prog % 2) {
               values.push_back(s.op(OPC_BARY_F, {any()}));
               if (rnd(2))
                  s.op(OPC_KILL, {s.op(OPC_CMPS_F, {any()})});
               break;
            }
            [[fallthrough]];
         default:
            if (!writers.empty()) {
               values.push_back(s.user(writers[rnd((unsigned)writers.size())], {any()}));
               readers++;
            }
            break;
         }
      }
      const unsigned before = (unsigned)s.order().size();
      ASSERT_EQ(qsc_sched(s.ir), 0);
      s.check();
      EXPECT_QSC_SSA_VALID(s.ir);
      splits += (unsigned)s.order().size() - before;
   }
   qsc_sched_check_picks = false;
   EXPECT_GT(splits, 0u);
   EXPECT_EQ(qsc_sched_pick_mismatches, 0u);
   EXPECT_EQ(qsc_sched_pressure_mismatches, 0u);
}

/* The wait summaries passed forward from placed producers are the walked
 * ones: random blocks after a block of their own inputs, of shared-register
 * arithmetic of both widths (ss producers but to a scalar reader of their
 * width), loads, special functions, and collects of splits, some of them
 * stacking past the walk's room, every summary and wait test checked
 * against the walk. */
TEST(QscSched, WaitsPassedForwardAreTheWalkedOnes)
{
   uint32_t seed = 11;
   auto rnd = [&](unsigned n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
   };
   qsc_sched_check_picks = true;
   qsc_sched_pick_mismatches = 0;
   for (int prog = 0; prog < 40; prog++) {
      SCOPED_TRACE(prog);
      Ssa s(prog % 2 ? ZUNA_SHADER_VERTEX : ZUNA_SHADER_COMPUTE);
      auto scalar = [&](std::vector<qsc_instr *> srcs, bool half) {
         qsc_instr *i = s.op(OPC_ADD_U, srcs);
         i->dsts[0]->flags |= QSC_REG_SHARED | (half ? (unsigned)QSC_REG_HALF : 0u);
         if (half)
            i->srcs[0]->flags |= QSC_REG_HALF;
         return i;
      };
      /* the earlier block's values count whatever the oldest wait */
      std::vector<qsc_instr *> values = {s.op(OPC_MOV), s.op(OPC_LDG, {}), s.op(OPC_RCP, {})};
      values.push_back(scalar({values[0]}, false));
      values.push_back(scalar({values[0]}, true));
      qsc_block *later = qsc_block_create(s.ir);
      qsc_list_add_tail(&later->node, &s.ir->blocks);
      qsc_block_add_predecessor(later, s.b);
      s.b = later;
      auto any = [&] { return values[rnd((unsigned)values.size())]; };
      for (int k = 0; k < 120; k++) {
         switch (rnd(7)) {
         case 0:
         case 1: values.push_back(scalar({any(), any()}, rnd(2))); break;
         case 2: values.push_back(s.op(OPC_LDG, {any()})); break;
         case 3: values.push_back(s.op(OPC_RCP, {any()})); break;
         case 4: values.push_back(s.op(OPC_ADD_U, {any(), any()})); break;
         default: {
            /* a collect of splits, now and then of more than the walk stacks */
            const unsigned parts = rnd(8) ? 2 : 70;
            std::vector<qsc_instr *> splits;
            for (unsigned off = 0; off < parts; off++) {
               qsc_instr *split = s.op(OPC_META_SPLIT, {any()});
               split->split.off = 0;
               splits.push_back(split);
            }
            values.push_back(s.op(OPC_META_COLLECT, splits, 3));
            break;
         }
         }
      }
      ASSERT_EQ(qsc_sched(s.ir), 0);
      s.check();
   }
   qsc_sched_check_picks = false;
   EXPECT_EQ(qsc_sched_pick_mismatches, 0u);
}

/* Blocks one after another, short and long, whose values are read twice by
 * one reader, by later blocks, and as ordering dependencies, some of a value
 * the reader reads too: each block's edges lie in memory kept from block to
 * block, a node's share sized by its users in the block, and every block's
 * order holds each of its dependencies, every pick being the walk's. */
TEST(QscSched, EdgesOfBlocksInKeptMemory)
{
   uint32_t seed = 5;
   auto rnd = [&](unsigned n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
   };
   qsc_sched_check_picks = true;
   qsc_sched_pick_mismatches = 0;
   for (int prog = 0; prog < 12; prog++) {
      SCOPED_TRACE(prog);
      Ssa s;
      std::vector<qsc_block *> blocks;
      std::vector<qsc_instr *> values = {s.op(OPC_MOV), s.op(OPC_MOV)};
      for (int blk = 0; blk < 4; blk++) {
         if (blk) {
            qsc_block *later = qsc_block_create(s.ir);
            qsc_list_add_tail(&later->node, &s.ir->blocks);
            qsc_block_add_predecessor(later, s.b);
            s.b = later;
         }
         blocks.push_back(s.b);
         std::vector<qsc_instr *> here;
         auto any = [&] { return values[rnd((unsigned)values.size())]; };
         const int length = (blk + prog) % 2 ? 110 : 20 + 10 * blk;
         for (int k = 0; k < length; k++) {
            qsc_instr *a = any(), *b = any();
            qsc_instr *i;
            switch (rnd(4)) {
            case 0: i = s.op(OPC_ADD_U, {a, a}); break;
            case 1: i = s.op(OPC_LDG, {a}); break;
            case 2: i = s.op(OPC_RCP, {a}); break;
            default: i = s.op(OPC_ADD_U, {a, b}); break;
            }
            if (!here.empty() && rnd(3) == 0)
               qsc_instr_add_dep(i, here[rnd((unsigned)here.size())]);
            if (a->block == s.b && rnd(4) == 0)
               qsc_instr_add_dep(i, a);
            here.push_back(i);
            values.push_back(i);
         }
      }
      ASSERT_EQ(qsc_sched(s.ir), 0);
      for (qsc_block *blk : blocks) {
         s.b = blk;
         s.check();
      }
   }
   qsc_sched_check_picks = false;
   EXPECT_EQ(qsc_sched_pick_mismatches, 0u);
}

TEST(QscSched, BlockThatCannotBeScheduledFails)
{
   Ssa s;
   qsc_instr *a = s.op(OPC_MOV), *b = s.op(OPC_MOV);
   qsc_instr_add_dep(a, b);
   qsc_instr_add_dep(b, a);
   EXPECT_EQ(qsc_sched(s.ir), -1);
   EXPECT_EQ(s.order().size(), 2u); /* the IR keeps both */
}

/* ------------------------------------------------------------------------ */
/* After register allocation                                                */

/* Register units of an operand, as the legalization masks count them. */
std::vector<unsigned> units(const qsc_reg *r, bool merged)
{
   std::vector<unsigned> u;
   if (r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_DUMMY))
      return u;
   qsc_reg_foreach_comp(r, ~0u, [&](unsigned num) {
      unsigned cls, unit, n;
      if (qsc_regmask_unit(merged, r, num, &cls, &unit, &n))
         for (unsigned k = 0; k < n; k++)
            u.push_back(cls * 1024 + unit + k);
   });
   return u;
}

bool overlaps(const std::vector<unsigned> &a, const std::vector<unsigned> &b)
{
   for (unsigned x : a)
      if (std::find(b.begin(), b.end(), x) != b.end())
         return true;
   return false;
}

/* An operand's word, when qsc_regmask_reg_word gives one, is the units its
 * components give one by one: every component lands, in that class and
 * word, and together they set exactly its bits. */
TEST(QscRegmask, OperandWordIsItsComponents)
{
   const uint32_t kinds[] = {0,
                             QSC_REG_HALF,
                             QSC_REG_SHARED,
                             QSC_REG_SHARED | QSC_REG_HALF,
                             QSC_REG_CONST,
                             QSC_REG_PREDICATE,
                             QSC_REG_RT | QSC_REG_HALF,
                             QSC_REG_SSA,
                             QSC_REG_RELATIV};
   unsigned words = 0;
   for (bool merged : {false, true})
      for (uint32_t flags : kinds)
         for (unsigned num = 0; num < 300; num++)
            for (unsigned wrmask = 0; wrmask < 64; wrmask++)
               for (unsigned mask : {~0u, 0x5u}) {
                  qsc_reg r = {};
                  r.flags = flags;
                  r.num = (uint16_t)num;
                  r.wrmask = (uint16_t)wrmask;
                  r.size = 2;
                  unsigned cls, word;
                  uint64_t bits;
                  if (!qsc_regmask_reg_word(merged, &r, mask, &cls, &word, &bits))
                     continue;
                  words++;
                  uint64_t walked = 0;
                  qsc_reg_foreach_comp(&r, mask, [&](unsigned n) {
                     unsigned c, unit, count;
                     ASSERT_TRUE(qsc_regmask_unit(merged, &r, n, &c, &unit, &count)) << num << " " << wrmask;
                     EXPECT_EQ(c, cls) << num << " " << wrmask;
                     EXPECT_EQ(unit / 64, word) << num << " " << wrmask;
                     walked |= (count == 2 ? 3ull : 1ull) << (unit % 64);
                  });
                  EXPECT_EQ(walked, bits) << "flags " << flags << " num " << num << " wrmask " << wrmask;
               }
   EXPECT_GT(words, 0u);
}

/* Runs the pass and checks that every pair with a register conflict (RAW,
 * WAR or WAW, component-level, merged aliasing) kept its order. */
std::vector<qsc_instr *> postsched_checked(Prog &p)
{
   const bool merged = p.c()->shared_half_full_regs;
   std::vector<qsc_instr *> before;
   for (qsc_instr *i : p.in)
      if (i->opc != OPC_NOP)
         before.push_back(i);
   EXPECT_TRUE(qsc_postsched(p.ir, p.v));
   std::vector<qsc_instr *> after;
   qsc_foreach_block (b, &p.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         after.push_back(i);
   auto regs = [&](qsc_instr *i, bool dst) {
      std::vector<unsigned> u;
      for (unsigned k = 0; k < (dst ? i->num_dsts : i->num_srcs); k++) {
         auto x = units(dst ? i->dsts[k] : i->srcs[k], merged);
         u.insert(u.end(), x.begin(), x.end());
      }
      return u;
   };
   for (size_t a = 0; a < before.size(); a++)
      for (size_t b = a + 1; b < before.size(); b++) {
         qsc_instr *x = before[a], *y = before[b];
         auto px = std::find(after.begin(), after.end(), x), py = std::find(after.begin(), after.end(), y);
         if (px == after.end() || py == after.end())
            continue;
         bool conflict = overlaps(regs(x, true), regs(y, false)) || overlaps(regs(x, false), regs(y, true)) ||
                         overlaps(regs(x, true), regs(y, true));
         if (conflict) {
            EXPECT_LT(px, py) << "instructions " << a << " and " << b << " swapped";
         }
      }
   return after;
}

/* The first result has a dozen readers and a later writer, each reader
 * a later writer of its own result: the edges of a node outgrow those it
 * holds itself, and every one still orders the schedule. */
TEST(QscPostsched, EdgesPastThoseANodeHolds)
{
   std::string text = "rcp r0.x, r1.x\n";
   for (int k = 0; k < 12; k++)
      text += "add.f r" + std::to_string(2 + k / 4) + "." + "xyzw"[k % 4] + ", r0.x, r1.y\n";
   for (int k = 0; k < 6; k++)
      text += "mov.u32u32 r" + std::to_string(2 + k / 4) + "." + "xyzw"[k % 4] + ", r1.z\n";
   text += "mov.u32u32 r0.x, r1.z\nadd.f r5.x, r0.x, r1.w\nend\n";
   Prog p(GEN6, text);
   auto o = postsched_checked(p);
   EXPECT_EQ(o.size(), p.in.size());
   EXPECT_EQ(o.front(), p.in[0]) << "the result with the longest path goes first";
}

TEST(QscPostsched, NoOpMoves)
{
   Prog p(GEN6, "mov.u32u32 r1.x, r1.x\ncov.f16f32 r1.y, r1.y\nabsneg.f r1.z, (neg)r1.z\nmov.u32u32 r2.x, r2.x\n"
                "absneg.f r1.w, r1.w\nend\n");
   p.in[1]->srcs[0]->flags &= ~QSC_REG_HALF;
   p.in[3]->dsts[0]->num = p.in[3]->srcs[0]->num = QSC_REGID_A0;
   auto o = postsched_checked(p);
   EXPECT_EQ(o, (std::vector<qsc_instr *>{p.in[1], p.in[2], p.in[3], p.in[5]}));
}

TEST(QscPostsched, FillsTheTextureStall)
{
   for (auto gen : {6, 7}) {
      Prog p(gen == 6 ? 630u : 740u, gen == 6 ? 0x60300ffull : 0x70400ffull,
             "sam (f32)(xyzw)r0.x, r4.x, s#0, t#0\nadd.f r8.x, r0.x, r1.x\nadd.f r5.x, r1.x, r1.y\n"
             "add.f r6.x, r1.x, r1.y\nadd.f r7.x, r1.x, r1.y\n(rpt5)nop\nend\n");
      auto o = postsched_checked(p);
      ASSERT_EQ(o.size(), 6u); /* the nop is gone */
      auto at = [&](unsigned k) { return std::find(o.begin(), o.end(), p.in[k]) - o.begin(); };
      EXPECT_EQ(at(0), 0);
      for (unsigned k : {2u, 3u, 4u})
         EXPECT_LT(at(k), at(1)) << "an independent instruction after the reader";
      EXPECT_TRUE(p.in[1]->flags & QSC_INSTR_SY);
   }
}

TEST(QscPostsched, SmallStallBeforeLargerOne)
{
   /* both readers stall; the one three cycles or less away goes first
    * although the other heads a longer path */
   Prog p(GEN6, "add.f hr8.x, hr1.x, hr1.y\nadd.f r0.x, r1.x, r1.y\nmul.f r3.x, r4.x, r1.x\n"
                "mul.f r3.y, r3.x, r1.x\nmul.f r3.z, r3.y, r1.x\nmul.f r2.x, r0.x, r1.x\nend\n");
   auto o = postsched_checked(p);
   EXPECT_LT(std::find(o.begin(), o.end(), p.in[5]), std::find(o.begin(), o.end(), p.in[2]));
}

TEST(QscPostsched, KillsWritesAndFetchesKeepTheirOrder)
{
   Prog p(GEN6,
          "bary.f r0.x, 0, r0.x\nkill p0.x\nsam (f32)(xyzw)r4.x, r1.x, s#0, t#0\n"
          "add.f r2.x, r3.x, r3.y\nmul.f r2.y, r2.x, r3.x\nmov.u32u32 r2.x, r3.z\nadd.f r5.x, r2.x, r2.y\nend\n",
          ZUNA_SHADER_FRAGMENT);
   auto o = postsched_checked(p);
   auto at = [&](unsigned k) { return std::find(o.begin(), o.end(), p.in[k]) - o.begin(); };
   EXPECT_LT(at(0), at(1));
   EXPECT_LT(at(1), at(2));
   EXPECT_LT(at(4), at(5)); /* the second write of r2.x after the first one's reader */
}

TEST(QscPostsched, FalseDependencyOnALaterInstructionLengthensItsPath)
{
   /* the last add must precede the chain of muls: it heads the longer path
    * and goes before the first add, although it comes later in the block */
   Prog p(GEN6, "add.f r5.x, r1.x, r1.y\nmul.f r3.y, r3.x, r1.x\nmul.f r3.z, r3.y, r1.x\n"
                "add.f r6.x, r1.x, r1.y\nend\n");
   qsc_instr_add_dep(p.in[1], p.in[3]);
   auto o = postsched_checked(p);
   ASSERT_EQ(o.size(), 5u);
   EXPECT_EQ(o[0], p.in[3]);
   EXPECT_LT(std::find(o.begin(), o.end(), p.in[3]), std::find(o.begin(), o.end(), p.in[1]));
}

/* Replays a scheduled program in order: every instruction carries exactly
 * the sync flags the full test asks of it. Returns how many carry any. */
static unsigned expect_full_test_flags(Prog &p, const std::string &text)
{
   unsigned flagged = 0;
   qsc_legalize_state s;
   qsc_init_legalize_state(&s, p.c());
   qsc_foreach_block (b, &p.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list) {
         const unsigned want = qsc_required_sync_flags(&s, p.c(), i);
         EXPECT_EQ(i->flags & (SS | SY), want) << text;
         flagged += want != 0;
         qsc_update_legalize_state(&s, p.c(), i);
      }
   return flagged;
}

/* The flags a pick gives are kept from pick to pick and skip the full test
 * for heads no pending unit meets: replayed in the order the pass chose,
 * every instruction carries exactly what the full test asks of it. The
 * programs mix ss and sy producers, sources read after issue, constants,
 * half and full views of one register, the shared file, input fetches and
 * kills. Each pick, which walks the heads by path and brings only those it
 * meets up to date, is the one a walk of every head in full makes. */
TEST(QscPostsched, FlagsAreTheFullTestsInTheScheduledOrder)
{
   qsc_postsched_check_picks = true;
   qsc_postsched_pick_mismatches = 0;
   uint32_t seed = 11;
   auto rnd = [&](unsigned n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
   };
   unsigned flagged = 0;
   for (int prog = 0; prog < 60; prog++) {
      SCOPED_TRACE(prog);
      auto r = [&] { return "r" + std::to_string(rnd(6)) + "." + "xyzw"[rnd(4)]; };
      auto hr = [&] { return "hr" + std::to_string(rnd(12)) + "." + "xyzw"[rnd(4)]; };
      auto sr = [&] { return "r48." + std::string(1, "xyzw"[rnd(4)]); };
      std::string text;
      for (int k = 0; k < 24; k++) {
         switch (rnd(12)) {
         case 0: text += "rcp " + r() + ", " + r() + "\n"; break;
         case 1: text += "sam (f32)(xy)r" + std::to_string(rnd(6)) + ".x, " + r() + ", s#0, t#0\n"; break;
         case 2: text += "ldc.offset0.1.imm " + r() + ", 4, 2\n"; break;
         case 3: text += "stc.u32 c[16], " + r() + ", 4\n"; break;
         case 4: text += "add.u " + r() + ", c" + std::to_string(4 + rnd(3)) + ".x, " + r() + "\n"; break;
         case 5: text += "add.f " + hr() + ", " + hr() + ", " + r() + "\n"; break;
         case 6: text += "add.u " + sr() + ", " + sr() + ", 1\n"; break;
         case 7: text += "mov.u32u32 " + r() + ", " + sr() + "\n"; break;
         case 8: text += prog % 3 ? "add.f " + r() + ", " + r() + ", " + hr() + "\n" : "bary.f " + r() + ", 0, r0.x\n"; break;
         case 9: text += prog % 3 == 1 ? "kill p0.x\n" : "cmps.f.ge p0.x, " + r() + ", " + r() + "\n"; break;
         default: text += "add.f " + r() + ", " + r() + ", " + hr() + "\n"; break;
         }
      }
      text += "end\n";
      for (int gen : {6, 7}) {
         Prog p(gen == 6 ? 630u : 740u, gen == 6 ? 0x60300ffull : 0x70400ffull, text,
                prog % 3 ? ZUNA_SHADER_COMPUTE : ZUNA_SHADER_FRAGMENT);
         ASSERT_TRUE(p.ir);
         for (qsc_instr *i : p.in)
            if (i->opc == OPC_STC)
               i->cat6.dst_offset = 16;
         ASSERT_TRUE(qsc_postsched(p.ir, p.v));
         flagged += expect_full_test_flags(p, text);
      }
   }
   EXPECT_GT(flagged, 100u);
   EXPECT_EQ(qsc_postsched_pick_mismatches, 0u);
   qsc_postsched_check_picks = false;
}

/* A head whose operands each lie in one word of units takes its flags from
 * those words without the full test. The programs give it scalar results
 * of half and full shared registers read by scalar and other instructions,
 * textures that read shared and general registers after issue and are
 * overwritten by scalar and other writers while an sy wait is also due. */
TEST(QscPostsched, FlagsOfKeptOperandsAreTheFullTests)
{
   qsc_postsched_check_picks = true;
   qsc_postsched_pick_mismatches = 0;
   unsigned flagged = 0;
   auto check = [&](const std::string &text) {
      for (int gen : {6, 7}) {
         Prog p(gen == 6 ? 630u : 740u, gen == 6 ? 0x60300ffull : 0x70400ffull, text, ZUNA_SHADER_COMPUTE);
         ASSERT_TRUE(p.ir);
         ASSERT_TRUE(qsc_postsched(p.ir, p.v));
         flagged += expect_full_test_flags(p, text);
      }
   };
   /* the move waits for the texture with sy and for the scalar read of its
    * destination with ss */
   check("sam (f32)(xy)r0.x, r1.x, s#0, t#0\nadd.u r48.x, r48.y, 1\nmov.u32u32 r48.y, r0.x\nend\n");
   uint32_t seed = 5;
   auto rnd = [&](unsigned n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
   };
   for (int prog = 0; prog < 60; prog++) {
      SCOPED_TRACE(prog);
      auto c = [&] { return std::string(1, "xyzw"[rnd(4)]); };
      auto r = [&] { return "r" + std::to_string(rnd(4)) + "." + c(); };
      auto sr = [&] { return "r48." + c(); };
      auto shr = [&] { return "hr48." + c(); };
      auto shared = [&] { return rnd(2) ? sr() : shr(); };
      std::string text;
      for (int k = 0; k < 20; k++) {
         switch (rnd(9)) {
         case 0: text += "add.u " + shared() + ", " + shared() + ", 1\n"; break;
         case 1: text += "add.u " + sr() + ", " + r() + ", 1\n"; break;
         case 2: text += "mov.u32u32 " + r() + ", " + sr() + "\n"; break;
         case 3: text += "sam (f32)(xy)r" + std::to_string(rnd(4)) + ".x, " + (rnd(2) ? sr() : r()) + ", s#0, t#0\n"; break;
         case 4: text += "rcp " + r() + ", " + r() + "\n"; break;
         case 5: text += "add.u " + shr() + ", " + shr() + ", 1\n"; break;
         case 6: text += "add.f " + r() + ", " + r() + ", " + r() + "\n"; break;
         case 7: text += "mov.u32u32 " + sr() + ", " + r() + "\n"; break;
         default: text += "add.u " + r() + ", " + sr() + ", " + r() + "\n"; break;
         }
      }
      check(text + "end\n");
   }
   EXPECT_GT(flagged, 100u);
   EXPECT_EQ(qsc_postsched_pick_mismatches, 0u);
   qsc_postsched_check_picks = false;
}

} // namespace

} // namespace qsc_sched_test

// Test programs compile in batches of files: this file's macros end here.
#undef GEN6
#undef GEN7
#undef GEN8
