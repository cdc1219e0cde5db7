/* Variant statistics, register footprint and wave limits. */
#include "qsc_test_util.h"

#include "zelphi/qsc/qsc_info.h"

namespace qsc_info_test {

namespace {

// Builds a small program by hand in a single block and collects statistics from it. The expected
// numbers in the tests rest on the limits set here: 96 full registers, 64 threads per wave, and at
// most 16 waves given out in pairs. Tests that need other limits override them before collecting.
struct InfoFixture : QscFixture {
   explicit InfoFixture(unsigned gen = 6) : QscFixture(gen)
   {
      info.reg_size_vec4 = 96;
      info.threadsize_base = 64;
      info.wave_granularity = 2;
      info.max_waves = 16;
      info.cs_shared_mem_size = 32 * 1024;
      compiler.code_align_instrs = 16;
      compiler.reg_size_vec4 = 96;
      compiler.branchstack_size = 64;
      compiler.threadsize_budget = 256;
      variant->backend_ir = ir;
      variant->stage = 4; /* fragment */
      variant->name = "test";
   }

   qsc_instr *add(uint32_t opc, unsigned ndst = 0, unsigned nsrc = 0)
   {
      return qsc_instr_create_at_end(block, opc, ndst, nsrc);
   }
   qsc_instr *nops(unsigned n)
   {
      // Stays null for n = 0, which the stall test passes as its empty gap.
      qsc_instr *last = nullptr;
      for (unsigned k = 0; k < n; k++)
         last = add(OPC_NOP);
      return last;
   }
   const qsc_variant_info &collect()
   {
      // A failed collection is recorded but does not stop the test. The reference points into the
      // variant, so it must not outlive the fixture and shows the numbers of any later collection.
      EXPECT_TRUE(qsc_collect_info(variant));
      return variant->stats;
   }
};

TEST(QscInfo, SizesPadToTheAlignment)
{
   {
      InfoFixture f;
      // Five instructions of 8 bytes are padded to 16, which makes 128 bytes or 32 dwords.
      f.nops(5);
      const qsc_variant_info &s = f.collect();
      EXPECT_EQ(s.code_bytes, 128u);
      EXPECT_EQ(s.code_dwords, 32u);
      EXPECT_EQ(f.variant->instrlen, 1u);
   }
   {
      InfoFixture f;
      // Rounding 13 up to 16 would give 128 bytes, yet 17 instructions are expected, four past the
      // last one. Both cases fit the larger of n + 4 and n rounded up to 16; with 5 instructions
      // the rounding wins.
      f.nops(13);
      const qsc_variant_info &s = f.collect();
      EXPECT_EQ(s.code_bytes, 17u * 8);
      EXPECT_EQ(s.code_dwords, 34u);
   }
}

TEST(QscInfo, CountsByKind)
{
   InfoFixture f;
   qsc_instr *mov = f.add(OPC_MOV, 1, 1);
   qsc_dst_create(mov, 0, 0);
   qsc_src_create(mov, 4, 0);
   // Repeat 2 makes this one instruction count as three moves.
   mov->repeat = 2;
   qsc_instr *cov = f.add(OPC_MOV, 1, 1);
   qsc_dst_create(cov, 0, 0);
   qsc_src_create(cov, 4, 0);
   // Setting the source type is what moves this instruction from mov_total to cov_total.
   cov->cat1.from_type = QSC_TYPE_F32;
   cov->nop = 1;
   // What lies from here to shpe counts toward the preamble and not toward instr_total: 1 + 2 + 1,
   // the add being repeated once.
   f.add(OPC_SHPS);
   f.add(OPC_ADD_F, 0, 0)->repeat = 1;
   f.add(OPC_SHPE);
   qsc_instr *nop = f.add(OPC_NOP);
   nop->repeat = 1;
   const qsc_variant_info &s = f.collect();
   EXPECT_EQ(s.mov_total, 3u);
   EXPECT_EQ(s.cov_total, 1u);
   EXPECT_EQ(s.preamble_instr_total, 1u + 2u + 1u);
   // Three moves, the conversion with its one nop cycle, and the final nop issued twice give 7.
   // Cycles from the nop field also show up in nop_total and in category 0.
   EXPECT_EQ(s.instr_total, 3u + 2u + 2u);
   EXPECT_EQ(s.nop_total, 1u + 2u);
   EXPECT_EQ(s.cat_totals[1], 4u);
   EXPECT_EQ(s.cat_totals[0], 1u + 2u);
   EXPECT_EQ(s.top_full_reg, 1);
   EXPECT_EQ(s.top_half_reg, -1);
}

TEST(QscInfo, SyncStallEstimates)
{
   /* (sy) right after a 4-component sample in a fragment shader, and three
    * single-slot instructions later */
   for (unsigned gap : {0u, 3u}) {
      InfoFixture f;
      qsc_instr *sam = f.add(OPC_SAM, 1, 1);
      qsc_dst_create(sam, 0, 0)->wrmask = 0xf;
      qsc_src_create(sam, 4, 0);
      f.nops(gap);
      // The nop that carries (sy) is not part of the gap: the estimate is 39 cycles less one for
      // each instruction in between, so 36 for a gap of 3.
      f.add(OPC_NOP)->flags = QSC_INSTR_SY;
      const qsc_variant_info &s = f.collect();
      EXPECT_EQ(s.sy_total, 1u);
      EXPECT_EQ(s.sy_stall_cycles, 39u - gap);
   }
   /* (ss) after rcp, and after a move into a shared register */
   for (bool shared : {false, true}) {
      InfoFixture f;
      qsc_instr *i = f.add(shared ? (uint32_t)OPC_MOV : (uint32_t)OPC_RCP, 1, 1);
      // Component 200 lies in the shared range, 192 to 223.
      qsc_dst_create(i, shared ? 200 : 0, shared ? (unsigned)QSC_REG_SHARED : 0u);
      qsc_src_create(i, 4, 0);
      f.nops(2);
      f.add(OPC_NOP)->flags = QSC_INSTR_SS;
      const qsc_variant_info &s = f.collect();
      // The two nops come off either estimate: 10 - 2 = 8 after rcp, 6 - 2 = 4 after the shared
      // move.
      EXPECT_EQ(s.ss_stall_cycles, (shared ? 6u : 10u) - 2u);
   }
}

TEST(QscInfo, AliasTexHidesSourcesUntilTheNextSample)
{
   for (bool sample_between : {false, true}) {
      InfoFixture f;
      qsc_instr *alias = f.add(OPC_ALIAS, 1, 1);
      alias->cat7.alias_scope = QSC_ALIAS_TEX;
      qsc_dst_create(alias, 40, 0); /* r10.x */
      qsc_src_create(alias, 4, QSC_REG_CONST);
      if (sample_between) {
         // The sample uses up the alias, so the add behind it really reads r10.x and the top
         // register becomes 10. Without the sample r10.x still stands for the constant and only
         // r0.x counts.
         qsc_instr *sam = f.add(OPC_SAM, 1, 1);
         qsc_dst_create(sam, 0, 0);
         qsc_src_create(sam, 0, 0);
      }
      qsc_instr *use = f.add(OPC_ADD_F, 1, 2);
      qsc_dst_create(use, 0, 0);
      qsc_src_create(use, 40, 0);
      qsc_src_create(use, 0, 0);
      const qsc_variant_info &s = f.collect();
      EXPECT_EQ(s.top_full_reg, sample_between ? 10 : 0);
   }
}

TEST(QscInfo, HalfRegistersCountAsHalfAFullRegister)
{
   InfoFixture f;
   // One-wave granularity and a maximum of 200 keep the other limits out of the way, so the 48
   // waves expected below come from the registers alone.
   f.info.wave_granularity = 1;
   f.info.max_waves = 200;
   f.variant->variant_create_info.usable_wave_size = 0;
   qsc_instr *i = f.add(OPC_ADD_F, 1, 2);
   qsc_dst_create(i, 12, QSC_REG_HALF); /* hr3.x */
   qsc_src_create(i, 0, QSC_REG_HALF);
   qsc_src_create(i, 1, QSC_REG_HALF);
   const qsc_variant_info &s = f.collect();
   EXPECT_EQ(s.top_half_reg, 3);
   EXPECT_EQ(s.top_full_reg, -1);
   EXPECT_EQ(s.wave_limit, 96u / 2u); /* (3 + 2) / 2 = 2 full registers */
   EXPECT_EQ(s.wave_threads, 64u);
   EXPECT_EQ(s.wide_waves, 0u);
}

/* The top register of each file is the highest component an operand
 * reaches: a full component c lies in register c / 4, a half one in c / 4
 * of the half file, or in c / 8 of the full file when the two are shared;
 * shared registers and constants are not counted. */
TEST(QscInfo, FootprintIsTheHighestComponentByFile)
{
   // size matters for relative operands only; the others reach as far as their mask.
   struct Operand {
      bool dst;
      unsigned num, flags, wrmask, size;
   };
   struct Case {
      const char *what;
      bool shared_half_full;
      std::vector<Operand> operands;
      // Expected top registers, with -1 where nothing in that file is counted.
      int full, half;
   };
   const unsigned half = QSC_REG_HALF, rel = QSC_REG_RELATIV;
   // The tops follow from the last component reached. Number 7 with mask 0x2 reaches 8, and 8 / 4
   // = 2; a half operand at 13 with mask 0x3 reaches 14, which is 14 / 8 = 1 in the shared file; a
   // relative base of 8 with size 6 ends at 13, giving 3. Four components from 190 end at 193, and
   // the operand is then dropped as a whole, not cut off at 191.
   const Case cases[] = {
      {"full destination r2.x by its second component", false, {{true, 7, 0, 0x2, 0}}, 2, -1},
      {"half source hr3.y", false, {{false, 13, half, 0x1, 0}}, -1, 3},
      {"half source in the shared file", true, {{false, 13, half, 0x3, 0}}, 1, -1},
      {"the files' tops meet after division", true, {{false, 0, 0, 0xf, 0}, {false, 12, half, 0xf, 0}}, 1, -1},
      {"relative source reaches its base and size", false, {{false, 8, rel, 0x1, 6}}, 3, -1},
      {"a zero mask reaches its first component", false, {{false, 8, 0, 0x0, 0}}, 2, -1},
      {"the last component below the shared file", false, {{false, 188, 0, 0xf, 0}}, 47, -1},
      {"a reach into the shared file is not counted", false, {{false, 190, 0, 0xf, 0}}, -1, -1},
      {"shared registers and constants are not counted", false,
       {{false, 200, QSC_REG_SHARED, 0x1, 0}, {false, 300, QSC_REG_CONST, 0xf, 0}}, -1, -1},
   };
   for (const Case &c : cases) {
      InfoFixture f;
      f.variant->shared_half_full_regs = c.shared_half_full;
      unsigned dsts = 0, srcs = 0;
      // The instruction takes both operand counts at creation, so they are added up first.
      for (const Operand &o : c.operands)
         (o.dst ? dsts : srcs)++;
      qsc_instr *i = f.add(OPC_ADD_F, dsts, srcs);
      for (const Operand &o : c.operands) {
         qsc_reg *r = o.dst ? qsc_dst_create(i, o.num, o.flags) : qsc_src_create(i, o.num, o.flags);
         r->wrmask = (uint16_t)o.wrmask;
         if (o.flags & rel) {
            r->array.base = o.num;
            r->size = o.size;
         }
      }
      const qsc_variant_info &s = f.collect();
      EXPECT_EQ(s.top_full_reg, c.full) << c.what;
      EXPECT_EQ(s.top_half_reg, c.half) << c.what;
   }
}

TEST(QscInfo, WaveSizeChoice)
{
   InfoFixture f;
   // A value of 2 forces doubling even with 80 of 96 registers in use; with 1 the answer depends
   // on the conditions varied below.
   f.variant->variant_create_info.usable_wave_size = 2;
   EXPECT_TRUE(qsc_should_double_threadsize(f.variant, 80));
   f.variant->variant_create_info.usable_wave_size = 1;
   /* full ALU work wants a quarter of the file free per doubled wave */
   f.add(OPC_ADD_F, 0, 0);
   // 12 registers, doubled and times four, are exactly the 96 available; 13 would need 104.
   EXPECT_TRUE(qsc_should_double_threadsize(f.variant, 12));
   EXPECT_FALSE(qsc_should_double_threadsize(f.variant, 13));
   // This debug bit refuses doubling even for a footprint of 1, and stage 0 does the same once the
   // bit is cleared.
   f.compiler.debug = 0x200000;
   EXPECT_FALSE(qsc_should_double_threadsize(f.variant, 1));
   f.compiler.debug = 0;
   f.variant->stage = 0;
   EXPECT_FALSE(qsc_should_double_threadsize(f.variant, 1));

   InfoFixture g(8);
   g.variant->variant_create_info.usable_wave_size = 1;
   EXPECT_FALSE(qsc_should_double_threadsize(g.variant, 10));
   g.compiler.prefer_double_threadsize = true;
   // With the preference set, the doubled footprint only has to fit the file once: 2 * 48 = 96
   // passes, 2 * 49 = 98 does not. Without it, even 10 registers are refused on this generation.
   EXPECT_TRUE(qsc_should_double_threadsize(g.variant, 48));
   EXPECT_FALSE(qsc_should_double_threadsize(g.variant, 49));

   /* a 1024x2 workgroup with a barrier is resident only in doubled waves
    * (32 single waves against 16 per core): doubled whatever else prefers */
   InfoFixture w(8);
   w.variant->variant_create_info.usable_wave_size = 1;
   w.variant->stage = 5;
   w.variant->workgroup_size[0] = 1024;
   w.variant->workgroup_size[1] = 2;
   w.variant->workgroup_size[2] = 1;
   w.info.supports_double_threadsize = true;
   w.nops(1);
   EXPECT_FALSE(qsc_should_double_threadsize(w.variant, 10)) << "no barrier";
   w.variant->has_barrier = true;
   // The 2048 threads fill 16 waves of 128, exactly the maximum.
   EXPECT_TRUE(qsc_should_double_threadsize(w.variant, 10));
   EXPECT_TRUE(qsc_collect_info(w.variant));
   EXPECT_EQ(w.variant->stats.wide_waves, 1u);
   // The barrier cannot force a wave size that the device does not support.
   w.info.supports_double_threadsize = false;
   EXPECT_FALSE(qsc_should_double_threadsize(w.variant, 10));
}

TEST(QscInfo, ComputeLimitsFailTheVariantNotTheProcess)
{
   InfoFixture f;
   f.variant->stage = 5;
   f.variant->workgroup_size[0] = 1024;
   f.variant->workgroup_size[1] = f.variant->workgroup_size[2] = 1;
   f.variant->has_barrier = true;
   // Of 32768 bytes this leaves too little for a second workgroup.
   f.variant->shared_mem_size = 30000; /* one workgroup per core */
   f.nops(1);
   /* 1024 threads need 16 waves; they fit */
   EXPECT_EQ(qsc_get_reg_independent_max_waves(f.variant, false), 16u);
   // The 16 waves needed no longer fit into 8. The query signals this with 0, and the collection
   // returns false.
   f.info.max_waves = 8;
   EXPECT_EQ(qsc_get_reg_independent_max_waves(f.variant, false), 0u);
   EXPECT_FALSE(qsc_collect_info(f.variant));

   InfoFixture g;
   g.variant->stage = 5;
   g.variant->workgroup_size[0] = 1024;
   g.variant->workgroup_size[1] = g.variant->workgroup_size[2] = 1;
   g.variant->has_barrier = true;
   g.variant->requires_forward_progress = true;
   // Together with forward progress and a barrier, this flag makes the workgroup of 1024 threads,
   // or 16 waves, fail, while 128 threads need just 2 waves and pass.
   g.info.round_robin_errata = true;
   g.nops(1);
   EXPECT_FALSE(qsc_collect_info(g.variant));
   g.variant->workgroup_size[0] = 128;
   EXPECT_TRUE(qsc_collect_info(g.variant));
   EXPECT_LE(g.variant->stats.wave_limit, 8u);
   /* forward progress raises the footprint so that about eight waves fit */
   EXPECT_EQ(g.variant->stats.top_full_reg, (int)(96 / ((8 / 2) + 1)));
}

TEST(QscInfo, RegisterDependentWaves)
{
   InfoFixture f;
   // With no registers in use the file sets no bound, and the result is the wave maximum.
   EXPECT_EQ(qsc_get_reg_dependent_max_waves(&f.compiler, 0, false), 16u);
   // Nine pairs give 18, more than max_waves allows, so this function does not clamp a limit that
   // comes from registers. Doubled waves take twice the registers: 96 / 20 = 4 pairs, or 8 waves.
   EXPECT_EQ(qsc_get_reg_dependent_max_waves(&f.compiler, 10, false), 2u * (96 / 10));
   EXPECT_EQ(qsc_get_reg_dependent_max_waves(&f.compiler, 10, true), 2u * (96 / 20));
}

} // namespace

} // namespace qsc_info_test
